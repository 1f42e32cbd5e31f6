// The management surface of the real gateway binary over loopback:
// cross-origin rules, the Host check, refused bodies, size limits, keys,
// routing rules, settings and logs.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { waitForLog } from './lib/chat_client.mjs';
import { makeDataDir, startGateway } from './lib/gateway_process.mjs';
import { rawRequest } from './lib/raw_http.mjs';

const PAGE_ORIGIN = 'arvex://localhost';
const EXTRA_ORIGIN = 'http://localhost:5173';
const FOREIGN_ORIGIN = 'http://evil.example';
const SECRET = 'sk-live-SECRETVALUE-abcdef123456';

let gw;

before(async () => {
  // A configured extra origin, as an operator would add it by hand.
  const dataDir = makeDataDir();
  fs.mkdirSync(path.join(dataDir, 'configs'));
  fs.writeFileSync(
    path.join(dataDir, 'configs', 'api_settings.json'),
    JSON.stringify({ host: 'localhost', port: 8000, allowed_origins: [EXTRA_ORIGIN] }),
  );
  gw = await startGateway({ dataDir });
});

after(async () => {
  const result = await gw.stop();
  fs.rmSync(gw.dataDir, { recursive: true, force: true });
  assert.equal(result.code, 0, `clean exit; stderr: ${gw.stderr}`);
});

const send = (method, path, body, headers = {}) => rawRequest(gw, { method, path, body, headers });

// A request sent the way curl sends large bodies: the head with
// "Expect: 100-continue", the body only after the server agrees.
function sendExpectingContinue(path, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1',
      port: gw.port,
      method: 'POST',
      path,
      agent: false,
      headers: {
        'Content-Type': 'application/json',
        'Content-Length': Buffer.byteLength(body),
        Expect: '100-continue',
      },
    });
    req.on('continue', () => req.end(body));
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({ status: res.statusCode, headers: res.headers, text, json: JSON.parse(text) });
      });
    });
    req.on('error', reject);
  });
}

function assertJsonAnswer(res) {
  assert.match(res.headers['content-type'] ?? '', /^application\/json/, `${res.status} ${res.text}`);
  assert.ok(res.json !== null, `body is JSON: ${res.text}`);
}

describe('cross-origin access', () => {
  for (const origin of [PAGE_ORIGIN, EXTRA_ORIGIN]) {
    test(`${origin} may read and write`, async () => {
      const get = await send('GET', '/status', undefined, { Origin: origin });
      assert.equal(get.status, 200);
      assert.equal(get.headers['access-control-allow-origin'], origin);
      assert.match(get.headers.vary ?? '', /Origin/);

      for (const [method, path] of [
        ['POST', '/routing'],
        ['DELETE', '/routing/some%20rule'],
        ['DELETE', '/history'],
      ]) {
        const pre = await send('OPTIONS', path, undefined, {
          Origin: origin,
          'Access-Control-Request-Method': method,
          'Access-Control-Request-Headers': 'content-type',
        });
        assert.ok(pre.status === 204 || pre.status === 200, `preflight ${method} ${path}: ${pre.status}`);
        assert.equal(pre.headers['access-control-allow-origin'], origin);
        assert.match(pre.headers['access-control-allow-methods'], new RegExp(method));
        assert.match(pre.headers['access-control-allow-headers'].toLowerCase(), /content-type/);
      }

      const post = await send('POST', '/routing/evaluate', { message: 'hi' }, { Origin: origin });
      assert.equal(post.status, 200);
      assert.equal(post.headers['access-control-allow-origin'], origin);
      const del = await send('DELETE', '/history', undefined, { Origin: origin });
      assert.equal(del.status, 200);
      assertJsonAnswer(del);
      assert.equal(del.headers['access-control-allow-origin'], origin);
    });
  }

  test('a foreign origin gets no permission and changes nothing', async () => {
    const pre = await send('OPTIONS', '/routing', undefined, {
      Origin: FOREIGN_ORIGIN,
      'Access-Control-Request-Method': 'POST',
      'Access-Control-Request-Headers': 'content-type',
    });
    assert.equal(pre.headers['access-control-allow-origin'], undefined);
    assert.equal(pre.headers['access-control-allow-methods'], undefined);

    const get = await send('GET', '/providers', undefined, { Origin: FOREIGN_ORIGIN });
    assert.equal(get.headers['access-control-allow-origin'], undefined);
    assert.notEqual(get.status, 200);
    assertJsonAnswer(get);

    // A form post needs no preflight; it must not change anything either.
    const rule = { name: 'from evil', match_type: 'fallback', model: 'm' };
    const post = await send('POST', '/routing', JSON.stringify(rule), {
      Origin: FOREIGN_ORIGIN,
      'Content-Type': 'text/plain',
    });
    assert.equal(post.headers['access-control-allow-origin'], undefined);
    assert.equal(post.status, 403);
    const rules = await send('GET', '/routing');
    assert.ok(!rules.json.rules.some((r) => r.name === 'from evil'));
  });

  test('requests without an Origin header work and carry no permission', async () => {
    const res = await send('GET', '/status');
    assert.equal(res.status, 200);
    assert.equal(res.headers['access-control-allow-origin'], undefined);
    assertJsonAnswer(res);
    assert.equal(res.json.service, 'qz_arvex_gateway');
  });
});

describe('the Host check', () => {
  const cases = [
    ['localhost', 200],
    [`localhost:${0}`, 200],
    ['127.0.0.1', 200],
    ['[::1]', 200],
    ['0.0.0.0:0', 200],
    ['evil.example', 421],
    ['localhost.evil.example', 421],
    ['attacker.example:8000', 421],
  ];
  for (const [host, status] of cases) {
    test(`Host ${host} -> ${status}`, async () => {
      const res = await send('GET', '/status', undefined, { Host: host.replace(':0', `:${gw.port}`) });
      assert.equal(res.status, status);
      assertJsonAnswer(res);
      if (status === 421) {
        assert.equal(res.json.success, false);
        assert.match(res.json.error, /DNS rebinding/);
      }
    });
  }
});

describe('refused requests', () => {
  test('bad bodies get 400 naming the field, and nothing changes', async () => {
    const configs = path.join(gw.dataDir, 'configs');
    const snapshot = () =>
      Object.fromEntries(fs.readdirSync(configs).map((f) => [f, fs.readFileSync(path.join(configs, f), 'utf8')]));
    const before = snapshot();
    const cases = [
      ['POST', '/routing', 'not json', /JSON/],
      ['POST', '/routing', '[1, 2]', /object/],
      ['POST', '/routing', { name: 5, match_type: 'fallback', model: 'm' }, /"name"/],
      ['POST', '/routing', { name: '   ', match_type: 'fallback', model: 'm' }, /"name"/],
      ['POST', '/routing', { name: 'x'.repeat(201), match_type: 'fallback', model: 'm' }, /"name"/],
      ['POST', '/routing', { name: 'x', match_type: 'regex', model: 'm' }, /"match_type"/],
      ['POST', '/routing', { name: 'x', match_type: 'fallback', priority: 'high', model: 'm' }, /"priority"/],
      ['POST', '/routing', { name: 'x', match_type: 'length', max_length: '9', model: 'm' }, /"max_length"/],
      ['POST', '/routing', { name: 'x', match_type: 'fallback', provider: 'nowhere', model: 'm' }, /"provider"/],
      ['POST', '/routing', { name: 'x', match_type: 'fallback', model: '' }, /"model"/],
      ['POST', '/routing/evaluate', {}, /"message"/],
      ['POST', '/routing/evaluate', { message: 7 }, /"message"/],
      ['POST', '/providers/ollama', { enabled: 'yes' }, /"enabled"/],
      ['POST', '/providers/ollama', { base_url: 'ftp://example.com' }, /"base_url"/],
      ['POST', '/providers/ollama', { base_url: 'javascript:alert(1)' }, /"base_url"/],
      ['POST', '/providers/ollama', { api_key: 12 }, /"api_key"/],
      ['POST', '/providers/custom1', { type: 'openai' }, /"base_url"/],
      ['POST', '/providers/custom1', { type: 'grpc', base_url: 'http://x' }, /"type"/],
      ['POST', '/api-settings', { host: 'localhost', port: 70000 }, /"port"/],
      ['POST', '/api-settings', { host: 'localhost', port: 80.5 }, /"port"/],
      ['POST', '/api-settings', { host: 'http://localhost', port: 8000 }, /"host"/],
      ['POST', '/api-settings', { host: '', port: 8000 }, /"host"/],
      ['POST', '/api-settings', { host: 'localhost/x', port: 8000 }, /"host"/],
      ['POST', '/routing/x/toggle', '{', /JSON/],
    ];
    for (const [method, path, body, pattern] of cases) {
      const res = await send(method, path, body);
      assert.equal(res.status, 400, `${method} ${path} ${JSON.stringify(body)} -> ${res.status} ${res.text}`);
      assertJsonAnswer(res);
      assert.equal(res.json.success, false);
      assert.match(res.json.error, pattern, `${path} ${JSON.stringify(body)}`);
    }
    assert.deepEqual(snapshot(), before);
    const providers = await send('GET', '/providers');
    assert.deepEqual(Object.keys(providers.json.providers), ['ollama', 'ollama_cloud', 'openai']);
  });

  test('a body over 1 MiB gets 413 and the gateway goes on', async () => {
    const big = JSON.stringify({ message: 'x'.repeat(2 * 1024 * 1024) });
    // Announced by Content-Length (refused from the head), by chunks (refused
    // once the limit is passed), and with Expect: 100-continue as curl sends it.
    const heads = [
      { 'Content-Length': String(Buffer.byteLength(big)) },
      {},
      { 'Content-Length': String(Buffer.byteLength(big)), Expect: '100-continue' },
    ];
    for (const head of heads) {
      const res = head.Expect
        ? await sendExpectingContinue('/routing/evaluate', big)
        : await send('POST', '/routing/evaluate', big, { Origin: PAGE_ORIGIN, ...head });
      assert.equal(res.status, 413, JSON.stringify(head));
      assertJsonAnswer(res);
      assert.match(res.json.error, /larger than/);
      if (!head.Expect) assert.equal(res.headers['access-control-allow-origin'], PAGE_ORIGIN, 'the panel can read why');
    }

    const justUnder = JSON.stringify({ message: 'y'.repeat(1024 * 1024 - 64) });
    const ok = await send('POST', '/routing/evaluate', justUnder, { 'Content-Length': String(justUnder.length) });
    assert.equal(ok.status, 200);
    const continued = await sendExpectingContinue('/routing/evaluate', justUnder);
    assert.equal(continued.status, 200);
    assert.equal((await send('GET', '/status')).status, 200);
  });

  test('an oversized head gets 431', async () => {
    const res = await send('GET', '/status', undefined, { 'X-Filler': 'z'.repeat(64 * 1024) });
    assert.equal(res.status, 431);
    assertJsonAnswer(res);
  });

  test('unknown paths and methods get JSON 404 and 405', async () => {
    const missing = await send('GET', '/no/such/thing');
    assert.equal(missing.status, 404);
    assertJsonAnswer(missing);
    const wrong = await send('PUT', '/routing', {});
    assert.equal(wrong.status, 405);
    assertJsonAnswer(wrong);
    assert.match(wrong.headers.allow, /GET/);
  });
});

describe('many slow clients', () => {
  test('hundreds of half-sent requests from one peer do not stop others from being served', async () => {
    const sockets = [];
    try {
      // Another loopback address is another peer: past its own connection
      // limit its connections are closed, and this machine is still served.
      for (let i = 0; i < 300; i++) {
        const socket = net.connect({ port: gw.port, host: '127.0.0.1', localAddress: '127.0.0.2' });
        socket.on('error', () => {});
        socket.write('GET /status HTTP/1.1\r\nHost: local');
        sockets.push(socket);
      }
      await Promise.all(
        sockets.map((s) => new Promise((r) => (s.connecting ? s.once('connect', r).once('close', r) : r()))),
      );
      const answers = await Promise.all(Array.from({ length: 20 }, () => send('GET', '/status')));
      for (const res of answers) assert.equal(res.status, 200);
    } finally {
      for (const s of sockets) s.destroy();
    }
  });
});

describe('provider keys', () => {
  test('a key is stored privately and never returned, logged or shown', async () => {
    const save = await send('POST', '/providers/openai', {
      enabled: false,
      api_key: SECRET,
      base_url: 'https://api.openai.com/v1',
    });
    assert.equal(save.status, 200, save.text);
    assert.ok(!save.text.includes('SECRETVALUE'));

    const mode = fs.statSync(path.join(gw.dataDir, 'configs', 'providers.json')).mode & 0o777;
    assert.equal(mode, 0o600);

    const list = await send('GET', '/providers');
    const shown = list.json.providers.openai.api_key;
    assert.equal(shown, '••••••••', 'no piece of the key is shown');
    assert.equal(list.json.providers.openai.has_api_key, true);
    assert.equal(list.json.providers.ollama.api_key, '');

    // An empty key keeps it; null removes it.
    await send('POST', '/providers/openai', { enabled: false, api_key: '', base_url: 'https://api.openai.com/v1' });
    assert.equal((await send('GET', '/providers')).json.providers.openai.has_api_key, true);

    for (const p of [
      '/providers',
      '/status',
      '/dashboard',
      '/api-settings',
      ...['api', 'provider', 'routing', 'service'].map((l) => `/logs/${l}?lines=5000`),
    ]) {
      const res = await send('GET', p);
      assert.ok(!res.text.includes('SECRETVALUE'), `${p} leaks the key`);
    }
    // The loggers write on their own thread: wait for this test's last request.
    await waitForLog(gw, 'api', [/GET \/logs\/service/], 15000);
    for (const file of fs.readdirSync(path.join(gw.dataDir, 'logs'))) {
      assert.ok(
        !fs.readFileSync(path.join(gw.dataDir, 'logs', file), 'utf8').includes('SECRETVALUE'),
        `${file} holds the key`,
      );
    }

    await send('POST', '/providers/openai', { api_key: null });
    assert.equal((await send('GET', '/providers')).json.providers.openai.api_key, '');
    await send('POST', '/providers/openai', { api_key: SECRET });
    await send('POST', '/providers/openai', { clear_key: true });
    assert.equal((await send('GET', '/providers')).json.providers.openai.api_key, '');
  });

  test('custom providers need a type', async () => {
    const unknown = await send('POST', '/providers/lmstudio', { enabled: true, base_url: 'http://127.0.0.1:1/v1' });
    assert.equal(unknown.status, 404);
    assertJsonAnswer(unknown);
    assert.match(unknown.json.error, /"type"/);
    const created = await send('POST', '/providers/lmstudio', {
      type: 'openai',
      enabled: false,
      base_url: 'http://127.0.0.1:1/v1',
    });
    assert.equal(created.status, 200, created.text);
    const list = await send('GET', '/providers');
    assert.equal(list.json.providers.lmstudio.type, 'openai');
    assert.equal(list.json.providers.lmstudio.health.status, 'disabled');
  });
});

describe('routing rules', () => {
  const name = 'Code & Docs / ü ✓';
  const path = (suffix = '') => `/routing/${encodeURIComponent(name)}${suffix}`;

  test('create, list in order, toggle, evaluate, delete', async () => {
    await send('DELETE', '/routing');
    const rules = [
      {
        name: 'late',
        enabled: true,
        priority: 50,
        match_type: 'fallback',
        keyword: '',
        max_length: 0,
        provider: 'auto',
        model: 'llama3',
      },
      {
        name,
        enabled: true,
        priority: 10,
        match_type: 'keyword',
        keyword: 'PYTHON',
        max_length: 1000,
        provider: 'ollama',
        model: 'codellama',
      },
      {
        name: 'tie',
        enabled: true,
        priority: 50,
        match_type: 'length',
        keyword: '',
        max_length: 3,
        provider: 'ollama',
        model: 'tiny',
      },
    ];
    for (const rule of rules) {
      const res = await send('POST', '/routing', rule);
      assert.equal(res.status, 200, res.text);
    }
    const list = (await send('GET', '/routing')).json.rules;
    assert.deepEqual(
      list.map((r) => r.name),
      [name, 'late', 'tie'],
    );
    assert.deepEqual(Object.keys(list[0]), [
      'name',
      'enabled',
      'priority',
      'match_type',
      'keyword',
      'max_length',
      'provider',
      'model',
    ]);

    let evaluation = await send('POST', '/routing/evaluate', { message: 'some python code' });
    assert.equal(evaluation.json.matched, true);
    assert.equal(evaluation.json.rule, name);
    assert.equal(evaluation.json.provider, 'ollama');
    assert.equal(evaluation.json.model, 'codellama');
    assert.ok(evaluation.json.reason.length > 0);

    const toggled = await send('POST', path('/toggle'), {});
    assert.equal(toggled.status, 200, toggled.text);
    assert.equal(toggled.json.rule.enabled, false);
    // The keyword rule is off; "auto" for llama3 resolves to nobody here,
    // so the length rule for short messages is next.
    evaluation = await send('POST', '/routing/evaluate', { message: 'py' });
    assert.equal(evaluation.json.rule, 'tie');

    assert.equal((await send('DELETE', path())).status, 200);
    const gone = await send('DELETE', path());
    assert.equal(gone.status, 404);
    assertJsonAnswer(gone);
    assert.equal((await send('POST', path('/toggle'), {})).status, 404);

    const cleared = await send('DELETE', '/routing');
    assert.equal(cleared.status, 200);
    assertJsonAnswer(cleared);
    assert.deepEqual((await send('GET', '/routing')).json.rules, []);
  });

  test('without a match the answer names the default, or says there is none', async () => {
    const res = await send('POST', '/routing/evaluate', { message: 'anything' });
    assert.equal(res.status, 200);
    assert.equal(res.json.matched, false);
    assert.equal(res.json.rule, null);
    assert.ok(res.json.reason.length > 0);
  });
});

describe('settings, network, status, history', () => {
  test('api settings are validated, stored and reported', async () => {
    const before = (await send('GET', '/api-settings')).json;
    assert.equal(before.host, 'localhost');
    assert.equal(before.port, 8000);
    assert.equal(before.base_url, 'http://localhost:8000');

    const saved = await send('POST', '/api-settings', { host: '0.0.0.0', port: 9876 });
    assert.equal(saved.status, 200, saved.text);
    assert.equal(saved.json.success, true);
    assert.equal(saved.json.restart_required, true);
    const after = (await send('GET', '/api-settings')).json;
    assert.equal(after.host, '0.0.0.0');
    assert.equal(after.port, 9876);
    assert.equal(after.base_url, 'http://localhost:9876');
    await send('POST', '/api-settings', { host: 'localhost', port: 8000 });
  });

  test('network info names a LAN address with our port, or says there is none', async () => {
    const res = await send('GET', '/network-info');
    assertJsonAnswer(res);
    if (res.status === 200) {
      assert.match(res.json.lan_url, new RegExp(`^http://\\d+\\.\\d+\\.\\d+\\.\\d+:${gw.port}$`));
      assert.doesNotMatch(res.json.lan_url, /^http:\/\/127\./);
    } else {
      assert.equal(res.status, 503);
    }
  });

  test('status and dashboard describe the service', async () => {
    const status = (await send('GET', '/status')).json;
    assert.equal(status.listen.port, gw.port);
    assert.equal(status.data_dir, gw.dataDir);
    assert.equal(typeof status.uptime_seconds, 'number');
    const dash = (await send('GET', '/dashboard')).json;
    assert.equal(dash.success, true);
    for (const key of [
      'provider_count',
      'online_provider_count',
      'enabled_provider_count',
      'model_count',
      'routing_rule_count',
      'service_count',
      'online_service_count',
    ]) {
      assert.equal(typeof dash.summary[key], 'number', key);
    }
    for (const key of ['total_chats', 'successful_chats', 'failed_chats', 'success_rate', 'average_latency_ms']) {
      assert.equal(typeof dash.stats[key], 'number', key);
    }
    assert.equal(dash.providers.ollama_cloud.status, 'disabled');
    for (const service of ['api_server', 'router', 'settings_store', 'history_store', 'health_monitor']) {
      assert.equal(typeof dash.services[service].status, 'string', service);
      assert.ok(dash.services[service].description.length > 0, service);
    }
    assert.equal(dash.summary.service_count, Object.keys(dash.services).length);
  });

  test('history limits', async () => {
    for (const [query, status] of [
      ['', 200],
      ['?limit=', 200],
      ['?limit=5', 200],
      ['?limit=0', 200],
      ['?limit=99999', 200],
      ['?limit=abc', 400],
    ]) {
      const res = await send('GET', `/history${query}`);
      assert.equal(res.status, status, query);
      assertJsonAnswer(res);
      if (status === 200) assert.ok(Array.isArray(res.json.entries));
    }
    const cleared = await send('DELETE', '/history');
    assert.equal(cleared.json.success, true);
  });
});

describe('logs', () => {
  test('the four logs can be tailed', async () => {
    await send('POST', '/routing', { name: 'logged rule', match_type: 'fallback', model: 'm' });
    await waitForLog(gw, 'routing', [/logged rule/], 15000);
    await waitForLog(gw, 'api', [/POST \/routing 200/], 15000);
    const api = await send('GET', '/logs/api?lines=3');
    assert.equal(api.json.success, true);
    assert.equal(api.json.entries.length, 3);
    // method, path, status, duration and origin; never a body. The older of
    // these lines may be an earlier suite's, of any method.
    for (const line of api.json.entries)
      assert.match(line, /^\S+ info [A-Z]+ \/\S* \d{3} [\d.]+ms origin=\S+ key=\S+$/);
    assert.match((await send('GET', '/logs/routing')).json.entries.join('\n'), /logged rule/);
    assert.match((await send('GET', '/logs/service')).json.entries.join('\n'), /started/);
    assert.equal((await send('GET', '/logs/provider?lines=')).json.success, true);

    assert.equal((await send('GET', '/logs/api?lines=0')).json.entries.length, 1);
    assert.equal((await send('GET', '/logs/api?lines=abc')).status, 400);
  });

  test('anything but the four names is refused', async () => {
    const attempts = [
      '/logs/..',
      '/logs/%2e%2e',
      '/logs/%2E%2E%2Fconfigs%2Fproviders.json',
      '/logs/..%2F..%2Fconfigs%2Fproviders.json',
      '/logs/../configs/providers.json',
      '/logs/%2Fetc%2Fpasswd',
      '/logs//etc/passwd',
      '/logs/api.log',
      '/logs/api%00',
      '/logs/API',
      '/logs/history',
      '/logs/',
    ];
    for (const attempt of attempts) {
      const res = await send('GET', `${attempt}?lines=10`);
      assert.ok([400, 404].includes(res.status), `${attempt} -> ${res.status}`);
      assertJsonAnswer(res);
      assert.equal(res.json.success, false);
      assert.ok(!res.text.includes('base_url') && !res.text.includes('root:'), `${attempt} leaked a file`);
    }
  });
});

describe('calls through the LAN address of this machine', () => {
  const lan = Object.values(os.networkInterfaces())
    .flat()
    .find((a) => a && a.family === 'IPv4' && !a.internal);

  test('count as local: a panel may use that address', { skip: !lan && 'no LAN address' }, async () => {
    const wide = await startGateway({ host: '0.0.0.0' });
    try {
      const fromLan = (method, path, body) =>
        rawRequest(
          { port: wide.port },
          { method, path, body, headers: { Host: `${lan.address}:${wide.port}` }, address: lan.address },
        );
      assert.equal((await fromLan('GET', '/status')).status, 200);
      assert.equal(
        (await fromLan('POST', '/routing', { name: 'via lan', match_type: 'fallback', model: 'm' })).status,
        200,
      );
      assert.equal((await fromLan('GET', '/logs/api')).status, 200);
      assert.equal((await fromLan('GET', '/history')).status, 200);
    } finally {
      await wide.stop();
    }
  });
});
