// The gateway process itself: flags, start-up failures, persistence across
// restarts, a clean stop on SIGTERM with a stream open, and kill -9 in the
// middle of a burst of saves.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';

import { waitForHealth } from './lib/chat_client.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';
import { makeDataDir, runGateway, startGateway } from './lib/gateway_process.mjs';
import { rawRequest } from './lib/raw_http.mjs';
import { freePort } from '#test-lib/ports.mjs';
import { waitUntil } from '#test-lib/wait.mjs';

const send = (gw, method, path, body) => rawRequest(gw, { method, path, body });

describe('command line', () => {
  test('--help prints the flags and exits 0', async () => {
    const res = await runGateway(['--help']);
    assert.equal(res.code, 0);
    for (const flag of ['--data-dir', '--host', '--port', '--help']) assert.match(res.stdout, new RegExp(flag));
  });

  test('unusable flags, addresses and data directories end it at once', async () => {
    const file = path.join(makeDataDir(), 'not-a-directory');
    fs.writeFileSync(file, 'x');
    const busy = net.createServer();
    await new Promise((r) => busy.listen(0, '127.0.0.1', r));
    const cases = [
      [['--port', 'abc'], /--port/],
      [['--port', '70000'], /--port/],
      [['--bogus'], /unknown option/],
      [['--host'], /needs a value/],
      [['--host', 'http://localhost'], /--host/],
      [['--data-dir', file, '--port', '0'], /data directory/],
      [['--data-dir', makeDataDir(), '--host', '127.0.0.1', '--port', String(busy.address().port)], /cannot listen/],
    ];
    try {
      for (const [args, pattern] of cases) {
        const res = await runGateway(args);
        assert.notEqual(res.code, 0, `${args.join(' ')} should fail`);
        assert.match(res.stderr, pattern, args.join(' '));
        assert.equal(res.stdout, '', 'no listen line');
      }
    } finally {
      busy.close();
    }
  });

  test('a broken configuration file is a start-up error that names it', async () => {
    const dataDir = makeDataDir();
    fs.mkdirSync(path.join(dataDir, 'configs'));
    fs.writeFileSync(path.join(dataDir, 'configs', 'routing.json'), '{"rules": [');
    const res = await runGateway(['--data-dir', dataDir, '--host', '127.0.0.1', '--port', '0']);
    assert.notEqual(res.code, 0);
    assert.match(res.stderr, /routing\.json/);
    assert.equal(
      fs.readFileSync(path.join(dataDir, 'configs', 'routing.json'), 'utf8'),
      '{"rules": [',
      'left as it was',
    );
    fs.rmSync(dataDir, { recursive: true, force: true });
  });

  test('the default data directory follows XDG_DATA_HOME', async () => {
    const xdg = makeDataDir();
    const gw = await startGateway({ dataDir: null, env: { XDG_DATA_HOME: xdg } });
    try {
      const status = await send(gw, 'GET', '/status');
      assert.equal(status.json.data_dir, path.join(xdg, 'qz-arvex-gateway'));
      assert.ok(fs.existsSync(path.join(xdg, 'qz-arvex-gateway', 'configs', 'providers.json')));
      assert.equal(fs.statSync(path.join(xdg, 'qz-arvex-gateway')).mode & 0o777, 0o700, 'a new data dir is private');
    } finally {
      await gw.stop();
      fs.rmSync(xdg, { recursive: true, force: true });
    }
  });
});

describe('persistence', () => {
  test('providers, keys, rules and settings survive a restart', async () => {
    const dataDir = makeDataDir();
    const first = await startGateway({ dataDir });
    const port = await freePort();
    try {
      assert.equal(
        (
          await send(first, 'POST', '/providers/lmstudio', {
            type: 'openai',
            enabled: false,
            base_url: 'http://127.0.0.1:1234/v1',
            api_key: 'lm-key-0123456789',
          })
        ).status,
        200,
      );
      assert.equal(
        (await send(first, 'POST', '/providers/openai', { enabled: false, api_key: 'sk-persisted-key-abcd' })).status,
        200,
      );
      assert.equal(
        (
          await send(first, 'POST', '/routing', {
            name: 'kept / rule',
            priority: 3,
            match_type: 'keyword',
            keyword: 'sql',
            max_length: 100,
            provider: 'lmstudio',
            model: 'm',
          })
        ).status,
        200,
      );
      assert.equal((await send(first, 'POST', '/api-settings', { host: '127.0.0.1', port })).status, 200);
    } finally {
      assert.equal((await first.stop()).code, 0);
    }

    // No --host or --port: the stored settings apply now.
    const second = await startGateway({ dataDir, host: null, port: null });
    try {
      assert.equal(second.port, port);
      const providers = (await send(second, 'GET', '/providers')).json.providers;
      assert.equal(providers.lmstudio.type, 'openai');
      assert.equal(providers.lmstudio.base_url, 'http://127.0.0.1:1234/v1');
      assert.deepEqual([providers.lmstudio.has_api_key, providers.openai.has_api_key], [true, true]);
      assert.ok(!JSON.stringify(providers).includes('persisted'));
      const rules = (await send(second, 'GET', '/routing')).json.rules;
      assert.deepEqual(
        rules.map((r) => [r.name, r.priority, r.keyword, r.provider]),
        [['kept / rule', 3, 'sql', 'lmstudio']],
      );
      const settings = (await send(second, 'GET', '/api-settings')).json;
      assert.equal(settings.host, '127.0.0.1');
      assert.equal(settings.port, port);
    } finally {
      await second.stop();
      fs.rmSync(dataDir, { recursive: true, force: true });
    }
  });

  test('kill -9 during a burst of saves leaves valid files', async () => {
    const dataDir = makeDataDir();
    try {
      for (let round = 0; round < 3; round++) {
        const gw = await startGateway({ dataDir });
        let stop = false;
        let saved = 0;
        const burst = async (i) => {
          for (let n = 0; !stop; n++) {
            const saves = [
              send(gw, 'POST', '/routing', {
                name: `rule ${i}-${n % 5}`,
                priority: n,
                match_type: 'fallback',
                model: `m${n}`,
              }),
              send(gw, 'POST', '/providers/ollama', { enabled: n % 2 === 0, api_key: `key-${i}-${n}-0123456789` }),
              send(gw, 'POST', '/api-settings', { host: 'localhost', port: 8000 + (n % 100) }),
            ];
            for (const result of await Promise.allSettled(saves)) {
              if (result.status === 'fulfilled' && result.value.status === 200) saved += 1;
            }
          }
        };
        const writers = [0, 1, 2, 3].map((i) => burst(i).catch(() => {}));
        // Kill at a different point of the burst each round, with saves
        // still under way from every writer.
        const target = 12 * (round + 1);
        await waitUntil(() => saved >= target, {
          timeout: 15000,
          message: () => `${target} saves to be answered (${saved} so far)`,
        });
        await gw.kill();
        stop = true;
        await Promise.all(writers);

        const configs = path.join(dataDir, 'configs');
        for (const file of ['providers.json', 'routing.json', 'api_settings.json']) {
          const text = fs.readFileSync(path.join(configs, file), 'utf8');
          assert.doesNotThrow(() => JSON.parse(text), `${file} after kill -9 in round ${round}`);
        }
        assert.equal(fs.statSync(path.join(configs, 'providers.json')).mode & 0o777, 0o600);
      }
      // And the gateway starts on what was left, without the temporaries.
      const gw = await startGateway({ dataDir });
      assert.equal((await send(gw, 'GET', '/routing')).status, 200);
      await gw.stop();
      const leftovers = fs.readdirSync(path.join(dataDir, 'configs')).filter((f) => f.includes('.tmp-'));
      assert.deepEqual(leftovers, []);
    } finally {
      fs.rmSync(dataDir, { recursive: true, force: true });
    }
  });
});

describe('stopping', () => {
  test('SIGTERM ends open streams and idle connections, flushes the logs and exits 0', async () => {
    const upstream = await startFakeUpstream({ kind: 'ollama', models: ['slow'] });
    upstream.next({ hang: true });
    const gw = await startGateway();
    try {
      const saved = await send(gw, 'POST', '/providers/ollama', { enabled: true, base_url: upstream.baseUrl });
      assert.equal(saved.status, 200);
      await waitForHealth(gw, 'ollama', 'online');
      // An idle keep-alive connection and a stream that waits on the upstream.
      const agentRes = await fetch(`${gw.url}/status`);
      await agentRes.text();
      const controller = new AbortController();
      const stream = fetch(`${gw.url}/chat/stream`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ provider: 'ollama', model: 'slow', message: 'wait' }),
        signal: controller.signal,
      }).then(
        async (res) => {
          await res.text();
          return 'ended';
        },
        () => 'broken',
      );
      await waitUntil(() => upstream.chatRequests().length > 0, {
        timeout: 15000,
        message: 'the chat to reach the upstream',
      });

      // A gateway that hung would be killed after the grace period and
      // fail the exit-code check; the gateway bounds its own stop.
      const result = await gw.stop({ graceMs: 15000 });
      assert.equal(result.code, 0, gw.stderr);
      assert.equal(result.signal, null);
      assert.ok(['ended', 'broken'].includes(await stream));
      controller.abort();
    } finally {
      await upstream.close();
    }
  });

  test('SIGINT stops it as cleanly, and the service log records start and stop', async () => {
    const dataDir = makeDataDir();
    const gw = await startGateway({ dataDir });
    gw.process.kill('SIGINT');
    const result = await gw.exited;
    assert.deepEqual(result, { code: 0, signal: null });
    const log = fs.readFileSync(path.join(dataDir, 'logs', 'service.log'), 'utf8');
    assert.match(log, /started/);
    assert.match(log, /stopping on signal 2/);
    assert.match(log, /stopped/);
    fs.rmSync(dataDir, { recursive: true, force: true });
  });
});
