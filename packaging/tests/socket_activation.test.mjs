// The gateway under systemd, without systemd as PID 1: socket activation
// through systemd-socket-activate and readiness notices through a stand-in
// for systemd's notify socket (the notify_listener helper).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import dgram from 'node:dgram';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { freePort, run, start } from './lib/processes.mjs';
import { waitUntil } from '../../tests/lib/wait.mjs';
import { startFakeUpstream } from '../../gateway/tests/lib/fake_upstream.mjs';
import { useProviders } from '../../gateway/tests/lib/chat_client.mjs';
import { rawRequest } from '../../gateway/tests/lib/raw_http.mjs';

const GATEWAY = process.env.QZ_GATEWAY_BIN;
const LISTENER = process.env.QZ_NOTIFY_LISTENER;
assert.ok(GATEWAY && LISTENER, 'QZ_GATEWAY_BIN and QZ_NOTIFY_LISTENER must name the programs');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qz-activation-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
let serial = 0;
function freshDir(name) {
  const dir = path.join(scratch, `${name}-${++serial}`);
  fs.mkdirSync(dir);
  return dir;
}

// The stand-in for systemd's notify socket; notices() lists what arrived.
async function notifyListener() {
  const socketPath = path.join(freshDir('notify'), 'notify.sock');
  const listener = start(LISTENER, [socketPath]);
  await listener.waitFor(/^ready$/m, 'the notify listener');
  return {
    socketPath,
    waitFor: (pattern, what) => listener.waitFor(pattern, what),
    notices: () => listener.output.split('\n').slice(1).filter(Boolean),
    close: () => {
      listener.child.stdin.end();
      return listener.exited;
    },
  };
}

// One request on a connection of its own, as a panel or a script would open.
function request(port, method, urlPath, body) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : JSON.stringify(body);
    const req = http.request(
      {
        host: '127.0.0.1',
        port,
        method,
        path: urlPath,
        agent: false,
        headers: payload ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(payload) } : {},
        timeout: 20_000,
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8').on('data', (d) => (text += d));
        res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(text) }));
      },
    );
    req.on('timeout', () => req.destroy(new Error(`${method} ${urlPath} got no answer`)));
    req.on('error', reject);
    req.end(payload);
  });
}

function commandName(pid) {
  return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
}

// systemd-socket-activate listening on a free loopback port, ready to start
// the gateway on the first connection. Retries when the port was taken.
async function activator(args, { notify, extraEnv = [] } = {}) {
  for (let attempt = 1; ; ++attempt) {
    const port = await freePort();
    const env = notify ? [`--setenv=NOTIFY_SOCKET=${notify.socketPath}`] : [];
    for (const item of extraEnv) env.push(`--setenv=${item}`);
    const proc = start('systemd-socket-activate', [
      `--listen=127.0.0.1:${port}`,
      '--fdname=qz-arvex-gateway.socket',
      ...env,
      GATEWAY,
      ...args,
    ]);
    try {
      await proc.waitFor(/Listening on .* as 3\./, 'systemd-socket-activate to listen');
      return { proc, port };
    } catch (error) {
      if (attempt >= 3) throw error;
    }
  }
}

test('socket activation: the first requests start the gateway on the passed socket and all are answered', async (t) => {
  const dataDir = freshDir('data');
  const notify = await notifyListener();
  t.after(() => notify.close());
  // The stored settings name the socket's own address, so nothing waits for a restart.
  const { proc, port } = await activator(['--data-dir', dataDir, '--host', '127.0.0.2', '--port', '1'], { notify });
  t.after(() => proc.stop());
  fs.mkdirSync(path.join(dataDir, 'configs'));
  fs.writeFileSync(path.join(dataDir, 'configs', 'api_settings.json'), JSON.stringify({ host: 'localhost', port }));

  assert.notEqual(commandName(proc.child.pid), 'qz_arvex_gatewa', 'the gateway started before any request');
  assert.deepEqual(notify.notices(), []);

  // Many connections at once, all queued before the gateway exists.
  const answers = await Promise.all(Array.from({ length: 24 }, () => request(port, 'GET', '/status')));
  assert.deepEqual(
    answers.map((a) => a.status),
    answers.map(() => 200),
  );
  assert.equal(commandName(proc.child.pid), 'qz_arvex_gatewa', 'the activator should have become the gateway');

  await notify.waitFor(/READY=1/, 'READY=1');
  assert.match(notify.notices().join('\n'), new RegExp(`READY=1\\\\nSTATUS=listening on http://127\\.0\\.0\\.1:${port}`));

  // --host and --port yield to the passed socket; the stored host names it.
  const settings = await request(port, 'GET', '/api-settings');
  assert.equal(settings.status, 200);
  assert.deepEqual(settings.json.listening, { host: 'localhost', port, base_url: `http://localhost:${port}` });
  assert.equal(settings.json.restart_required, false);

  const cases = [
    {
      name: 'a new port cannot re-bind the passed socket',
      body: { host: 'localhost', port: port + 1 },
      message: new RegExp(
        `qz-arvex-gateway\\.socket.*cannot re-bind.*restart the service to listen on http://localhost:${port + 1}\\.$`,
      ),
    },
    {
      name: 'the same address needs no new socket',
      body: { host: 'localhost', port },
      message: /^Saved\. Restart the gateway for the new settings to take effect\.$/,
    },
  ];
  for (const c of cases) {
    const saved = await request(port, 'POST', '/api-settings', c.body);
    assert.equal(saved.status, 200, c.name);
    assert.match(saved.json.message, c.message, c.name);
  }
  // Log lines are written in batches: wait for the line rather than read once.
  const restartLine = new RegExp(`restart the service to listen on http://localhost:${port + 1}`);
  const serviceLog = await waitUntil(
    () => {
      const text = fs.readFileSync(path.join(dataDir, 'logs', 'service.log'), 'utf8');
      return restartLine.test(text) ? text : '';
    },
    { message: 'the restart notice in service.log' },
  );
  assert.match(serviceLog, /serving the socket that systemd passed \(qz-arvex-gateway\.socket\)/);

  const stopped = await proc.stop();
  assert.deepEqual(stopped, { code: 0, signal: null });
  await notify.waitFor(/STOPPING=1/, 'STOPPING=1');
});

test('readiness reaches the notify socket, whoever opened the listening socket', async (t) => {
  const senders = [
    // Proves the listener itself: systemd's own client.
    { name: 'systemd-notify', launch: (notify) => run('systemd-notify', ['--ready'], { env: { ...process.env, NOTIFY_SOCKET: notify.socketPath } }) },
    {
      name: 'the gateway binding its own port',
      launch: async (notify) => {
        const gateway = start(GATEWAY, ['--data-dir', freshDir('data'), '--host', '127.0.0.1', '--port', '0'], {
          env: { ...process.env, NOTIFY_SOCKET: notify.socketPath },
        });
        const [, url] = await gateway.waitFor(/listening on (http:\S+)/, 'the gateway to listen');
        await notify.waitFor(/READY=1/, 'READY=1');
        assert.match(notify.notices()[0], new RegExp(`^READY=1\\\\nSTATUS=listening on ${url.replace(/\./g, '\\.')}$`));
        assert.deepEqual(await gateway.stop(), { code: 0, signal: null });
      },
    },
  ];
  for (const sender of senders) {
    await t.test(sender.name, async () => {
      const notify = await notifyListener();
      try {
        await sender.launch(notify);
        await notify.waitFor(/READY=1/, 'READY=1');
      } finally {
        await notify.close();
      }
    });
  }
});

test('a passed socket that is not a listening TCP socket stops the start with a reason', async (t) => {
  const cases = [
    {
      name: 'a Unix stream socket',
      listen: (dir) => path.join(dir, 'gateway.sock'),
      extra: [],
      poke: (address) => new Promise((resolve) => net.connect(address).on('connect', resolve).on('error', resolve)),
    },
    {
      name: 'a UDP socket',
      listen: (dir, port) => `127.0.0.1:${port}`,
      extra: ['--datagram'],
      poke: (address) =>
        new Promise((resolve) => {
          const [host, port] = address.split(':');
          const socket = dgram.createSocket('udp4');
          socket.send('x', Number(port), host, () => {
            socket.close();
            resolve();
          });
        }),
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const dir = freshDir('bad-socket');
      const address = c.listen(dir, await freePort());
      const proc = start('systemd-socket-activate', [...c.extra, `--listen=${address}`, GATEWAY, '--data-dir', dir]);
      try {
        await proc.waitFor(/Listening on .* as 3\./, 'systemd-socket-activate to listen');
        await c.poke(address);
        assert.deepEqual(await proc.exit('the refused start'), { code: 1, signal: null });
        assert.match(proc.output, /not a listening TCP socket; use ListenStream=HOST:PORT/);
      } finally {
        await proc.stop();
      }
    });
  }
});

// The access checks on a passed socket are those of a bound one: the same
// matrix, row by row, against a gateway started each way. A peer outside
// local_networks (narrowed to 127.0.0.1/32) connects from 127.0.0.2.
test('a passed socket keeps every access check of a bound one', async (t) => {
  const up = await startFakeUpstream({ kind: 'openai', models: ['gpt-4o-mini'] });
  t.after(() => up.close());
  const settingsFor = (port) => ({ host: 'localhost', port, require_access_key: 'always', local_networks: ['127.0.0.1/32'] });
  const ways = {
    bound: async () => {
      const dataDir = freshDir('bound');
      const port = await freePort();
      fs.mkdirSync(path.join(dataDir, 'configs'));
      fs.writeFileSync(path.join(dataDir, 'configs', 'api_settings.json'), JSON.stringify(settingsFor(port)));
      const proc = start(GATEWAY, ['--data-dir', dataDir]);
      await proc.waitFor(/listening on http:/, 'the gateway to listen');
      return { proc, port };
    },
    passed: async () => {
      const dataDir = freshDir('passed');
      const { proc, port } = await activator(['--data-dir', dataDir]);
      fs.mkdirSync(path.join(dataDir, 'configs'));
      fs.writeFileSync(path.join(dataDir, 'configs', 'api_settings.json'), JSON.stringify(settingsFor(port)));
      return { proc, port };
    },
  };
  const LOCAL = '127.0.0.1';
  const REMOTE = '127.0.0.2';
  const results = {};
  for (const [way, launch] of Object.entries(ways)) {
    const { proc, port } = await launch();
    t.after(() => proc.stop());
    const gw = { port, url: `http://127.0.0.1:${port}` };
    const send = (from, method, urlPath, { key, body } = {}) =>
      rawRequest(gw, {
        localAddress: from,
        method,
        path: urlPath,
        body,
        headers: key ? { Authorization: `Bearer ${key}` } : {},
        timeoutMs: 15_000,
      });
    await useProviders(gw, { openai: { upstream: up, type: 'openai' } });
    const made = await send(LOCAL, 'POST', '/access-keys', { body: { name: 'one-a-minute', rpm: 1 } });
    assert.equal(made.status, 201, made.text);
    const key = made.json.key.key;
    const v1 = { model: 'openai/gpt-4o-mini', messages: [{ role: 'user', content: 'hi' }] };
    const panel = { provider: 'openai', model: 'gpt-4o-mini', message: 'hi' };
    const rows = [
      ['no key, /v1/chat/completions', () => send(LOCAL, 'POST', '/v1/chat/completions', { body: v1 }), 401],
      ['no key, /chat', () => send(LOCAL, 'POST', '/chat', { body: panel }), 401],
      ['another peer, /history', () => send(REMOTE, 'GET', '/history'), 401],
      ['another peer, /access-keys', () => send(REMOTE, 'GET', '/access-keys'), 401],
      ['another peer, /metrics', () => send(REMOTE, 'GET', '/metrics'), 401],
      ['another peer, /history with a chat key', () => send(REMOTE, 'GET', '/history', { key }), 403],
      ['rpm 1, the first chat', () => send(LOCAL, 'POST', '/v1/chat/completions', { key, body: v1 }), 200],
      ['rpm 1, the second chat', () => send(LOCAL, 'POST', '/v1/chat/completions', { key, body: v1 }), 429],
      ['this machine, /history', () => send(LOCAL, 'GET', '/history'), 200],
    ];
    results[way] = [];
    for (const [name, call, want] of rows) {
      const res = await call();
      results[way].push({ name, want, got: res.status });
    }
  }
  for (const [way, rows] of Object.entries(results)) {
    const wrong = rows.filter((r) => r.want !== r.got);
    assert.deepEqual(wrong, [], `${way}: ${JSON.stringify(wrong)}`);
  }
});
