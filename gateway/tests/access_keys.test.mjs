// Access keys through the real binary: who needs one under each setting,
// what a missing or bad key gets on each surface, the limits, the command
// line changing keys under a running gateway, and the key file itself.
// A non-local peer is simulated by narrowing local_networks to 127.0.0.1/32
// and connecting from 127.0.0.2.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import OpenAI from 'openai';

import { runGateway, startGateway } from './lib/gateway_process.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';
import { sendJson, useProviders, waitForHistory, waitForLog } from './lib/chat_client.mjs';
import { rawRequest } from './lib/raw_http.mjs';

const LOCAL = '127.0.0.1';
const REMOTE = '127.0.0.2';

// A request to the gateway from a chosen source address, with a key.
function request(gw, { from = LOCAL, key, keyHeader = 'authorization', ...rest } = {}) {
  const headers = {};
  if (key !== undefined) headers[keyHeader] = keyHeader === 'authorization' ? `Bearer ${key}` : key;
  return rawRequest(gw, { localAddress: from, headers, timeoutMs: 15000, ...rest });
}

const chat = (gw, opts) => request(gw, { method: 'POST', path: '/chat', body: { provider: 'ollama', model: 'auto', message: 'hi' }, ...opts });

async function makeKey(gw, body) {
  const res = await sendJson(gw, 'POST', '/access-keys', body);
  assert.equal(res.status, 201, res.text);
  return res.body.key.key;
}

async function setSettings(gw, body) {
  const res = await sendJson(gw, 'POST', '/api-settings', body);
  assert.equal(res.status, 200, res.text);
}

// Polls until check(result) holds; bounded.
async function eventually(fn, check, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const result = await fn();
    if (check(result)) return result;
    if (Date.now() > deadline) throw new Error(`condition not reached: last ${JSON.stringify(result).slice(0, 300)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe('access keys', () => {
  let gw;
  let up;
  const keys = {};

  before(async () => {
    up = await startFakeUpstream({ kind: 'ollama', models: ['llama3:8b'] });
    gw = await startGateway();
    await useProviders(gw, { ollama: { upstream: up } });
    keys.valid = await makeKey(gw, { name: 'valid' });
    keys.revoked = await makeKey(gw, { name: 'revoked' });
    assert.equal((await sendJson(gw, 'DELETE', '/access-keys/revoked')).status, 200);
    keys.expired = await makeKey(gw, { name: 'expired', expires_at: '2020-01-01T00:00:00Z' });
    keys.disabled = await makeKey(gw, { name: 'disabled' });
    assert.equal((await sendJson(gw, 'POST', '/access-keys/disabled', { enabled: false })).status, 200);
    keys.wrong = `qzk_${'A'.repeat(43)}`;
    keys.none = undefined;
    await setSettings(gw, { local_networks: ['127.0.0.1/32'] });
  });

  after(async () => {
    await gw?.stop();
    await up?.close();
  });

  test('the matrix: peer × setting × key', async () => {
    const rows = [];
    for (const setting of ['auto', 'always', 'never']) {
      await setSettings(gw, { require_access_key: setting });
      for (const [peer, from] of [['local', LOCAL], ['remote', REMOTE]]) {
        for (const kind of ['none', 'wrong', 'revoked', 'expired', 'disabled', 'valid']) {
          const required = setting === 'always' || (setting === 'auto' && peer === 'remote');
          const want = !required || kind === 'valid' ? 200 : 401;
          const res = await chat(gw, { from, key: keys[kind] });
          rows.push({ setting, peer, kind, want, got: res.status });
          if (want === 401) {
            // One answer for every way of being wrong: nothing says which part failed.
            assert.match(res.json.error, /A valid access key is required/);
            assert.doesNotMatch(res.text, /revoked|expired|disabled|unknown/i);
          }
        }
      }
    }
    const wrong = rows.filter((r) => r.want !== r.got);
    assert.deepEqual(wrong, [], JSON.stringify(wrong, null, 1));
    // Every refusal is counted, whoever the peer was.
    const metrics = await (await fetch(`${gw.url}/metrics`)).text();
    const refusals = rows.filter((r) => r.want === 401).length;
    assert.match(metrics, new RegExp(`^qz_arvex_access_key_refusals_total ${refusals}$`, 'm'));
    await setSettings(gw, { require_access_key: 'auto' });
  });

  test('each surface answers in its own shape, and takes x-api-key too', async () => {
    const v1 = await request(gw, {
      from: REMOTE, method: 'POST', path: '/v1/chat/completions', key: keys.wrong,
      body: { model: 'auto', messages: [{ role: 'user', content: 'hi' }] },
    });
    assert.equal(v1.status, 401);
    assert.equal(v1.json.error.code, 'invalid_api_key');
    const models = await request(gw, { from: REMOTE, path: '/v1/models' });
    assert.equal(models.status, 401);
    const viaHeader = await request(gw, { from: REMOTE, path: '/v1/models', key: keys.valid, keyHeader: 'x-api-key' });
    assert.equal(viaHeader.status, 200, viaHeader.text);
    const panelModels = await request(gw, { from: REMOTE, path: '/models' });
    assert.equal(panelModels.status, 401);
  });

  test('management stays local: local_networks decides, and cannot lock the panel out', async () => {
    for (const p of ['/access-keys', '/access-keys/valid/usage', '/metrics', '/history']) {
      const res = await request(gw, { from: REMOTE, path: p, key: keys.valid });
      assert.equal(res.status, 403, `${p}: ${res.text}`);
    }
    const lockout = await sendJson(gw, 'POST', '/api-settings', { local_networks: ['10.0.0.0/8'] });
    assert.equal(lockout.status, 400);
    assert.match(lockout.body.error, /local_networks/);
    const bad = await sendJson(gw, 'POST', '/api-settings', { local_networks: ['127.0.0.1/99'] });
    assert.equal(bad.status, 400);
  });

  test('allowed models: 403 for another, and auto considers only allowed targets', async () => {
    const limited = await makeKey(gw, { name: 'only-other', allowed_models: ['ollama/some-other-model'] });
    const named = await chat(gw, { from: REMOTE, key: limited, body: { provider: 'ollama', model: 'llama3:8b', message: 'x' } });
    assert.equal(named.status, 403, named.text);
    const auto = await chat(gw, { from: REMOTE, key: limited, body: { provider: 'auto', model: 'auto', message: 'x' } });
    assert.equal(auto.status, 403, auto.text);
    const fine = await makeKey(gw, { name: 'only-llama', allowed_models: ['llama3:8b'] });
    assert.equal((await chat(gw, { from: REMOTE, key: fine, body: { provider: 'auto', model: 'auto', message: 'x' } })).status, 200);
  });

  test('rpm: the limit is reached with Retry-After and a message naming it', async () => {
    const key = await makeKey(gw, { name: 'rpm2', rpm: 2 });
    assert.equal((await chat(gw, { from: REMOTE, key })).status, 200);
    assert.equal((await chat(gw, { from: REMOTE, key })).status, 200);
    const third = await chat(gw, { from: REMOTE, key });
    assert.equal(third.status, 429);
    assert.match(third.json.error, /rpm/);
    const retry = Number(third.headers['retry-after']);
    assert.ok(retry >= 1 && retry <= 60, `Retry-After ${retry}`);
  });

  test('tpd: counts the reported usage; a spent budget refuses the next request', async () => {
    // The fake upstream reports 7 prompt and 3 completion tokens per answer.
    const key = await makeKey(gw, { name: 'tpd15', tpd: 15 });
    assert.equal((await chat(gw, { from: REMOTE, key })).status, 200);
    assert.equal((await chat(gw, { from: REMOTE, key })).status, 200); // 10 < 15 when it starts
    const third = await chat(gw, { from: REMOTE, key });
    assert.equal(third.status, 429, third.text);
    assert.match(third.json.error, /tpd/);
    const retry = Number(third.headers['retry-after']);
    assert.ok(retry >= 1 && retry <= 86400, `Retry-After ${retry}`);
    const usage = await sendJson(gw, 'GET', '/access-keys/tpd15/usage');
    assert.equal(usage.body.days[0].prompt_tokens, 14);
    assert.equal(usage.body.days[0].completion_tokens, 6);
  });

  test('the ollama surface: its own error shape, Bearer keys, version open', async () => {
    const refused = await request(gw, {
      from: REMOTE, method: 'POST', path: '/api/chat', key: keys.wrong,
      body: { model: 'ollama/llama3:8b', messages: [{ role: 'user', content: 'hi' }], stream: false },
    });
    assert.equal(refused.status, 401);
    assert.equal(typeof refused.json.error, 'string');
    for (const p of ['/api/tags', '/v1/models/auto']) {
      assert.equal((await request(gw, { from: REMOTE, path: p })).status, 401, p);
    }
    const tags = await request(gw, { from: REMOTE, path: '/api/tags', key: keys.valid });
    assert.equal(tags.status, 200, tags.text);
    const answered = await request(gw, {
      from: REMOTE, method: 'POST', path: '/api/chat', key: keys.valid,
      body: { model: 'ollama/llama3:8b', messages: [{ role: 'user', content: 'hi' }], stream: false },
    });
    assert.equal(answered.status, 200, answered.text);
    assert.equal(answered.json.message.content, 'Hello, world');
    assert.equal((await request(gw, { from: REMOTE, path: '/api/version' })).status, 200);
  });

  test('history rows and api.log lines name the key, never the secret', async () => {
    const marker = `from-key-${Date.now()}`;
    assert.equal((await chat(gw, { from: REMOTE, key: keys.valid, body: { provider: 'ollama', model: 'auto', message: marker } })).status, 200);
    assert.equal((await chat(gw, { body: { provider: 'ollama', model: 'auto', message: `${marker}-local` } })).status, 200);
    const entries = await waitForHistory(gw, (list) => list.some((e) => e.prompt === `${marker}-local`));
    assert.equal(entries.find((e) => e.prompt === marker)?.access_key, 'valid');
    assert.equal(entries.find((e) => e.prompt === `${marker}-local`)?.access_key, 'local');
    const text = await waitForLog(gw, 'api', [/POST \/chat 200 \S+ origin=\S+ key=valid$/m, /POST \/chat 200 \S+ origin=\S+ key=local$/m]);
    for (const secret of Object.values(keys).filter(Boolean)) assert.equal(text.includes(secret), false);
  });

  test('max_streams: a second stream waits for the first to end', async () => {
    const key = await makeKey(gw, { name: 'one-stream', max_streams: 1 });
    let release;
    up.next({ holdBeforeEnd: new Promise((r) => (release = r)) });
    let firstBegan;
    const began = new Promise((r) => (firstBegan = r));
    const first = request(gw, {
      from: REMOTE, method: 'POST', path: '/chat/stream', key,
      body: { provider: 'ollama', model: 'auto', message: 'hold' }, onResponse: () => firstBegan(),
    });
    await began;
    const second = await request(gw, { from: REMOTE, method: 'POST', path: '/chat/stream', key, body: { provider: 'ollama', model: 'auto', message: 'x' } });
    assert.equal(second.status, 429);
    assert.match(second.json.error, /max_streams/);
    release();
    assert.equal((await first).status, 200);
    const third = await request(gw, { from: REMOTE, method: 'POST', path: '/chat/stream', key, body: { provider: 'ollama', model: 'auto', message: 'x' } });
    assert.equal(third.status, 200, third.text);
  });

  test('usage per day, and the dashboard count', async () => {
    const usage = await sendJson(gw, 'GET', '/access-keys/valid/usage');
    assert.equal(usage.status, 200, usage.text);
    assert.equal(usage.body.days.length, 30);
    assert.ok(usage.body.days[0].requests >= 1);
    const dash = await sendJson(gw, 'GET', '/dashboard');
    const listed = await sendJson(gw, 'GET', '/access-keys');
    assert.equal(dash.body.summary.access_key_count, listed.body.keys.length);
    for (const k of listed.body.keys) {
      assert.equal(k.hash, undefined);
      assert.equal(k.key, undefined);
      assert.equal(k.prefix.length, 8);
    }
    const metrics = await (await fetch(`${gw.url}/metrics`)).text();
    assert.match(metrics, /qz_arvex_key_requests_total\{key="valid"\} [1-9]/);
  });

  test('the key file holds no secret and is private', () => {
    const file = path.join(gw.dataDir, 'configs', 'access_keys.json');
    const text = fs.readFileSync(file, 'utf8');
    for (const secret of [keys.valid, keys.expired, keys.disabled]) {
      assert.equal(text.includes(secret), false);
      assert.equal(text.includes(secret.slice(8)), false);
    }
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    assert.equal(fs.statSync(path.join(gw.dataDir, 'configs', 'access_key_secret')).mode & 0o777, 0o600);
  });

  test('the command line changes keys under the running gateway', async () => {
    const made = await runGateway(['keys', 'create', 'from-cli', '--rpm', '100', '--data-dir', gw.dataDir]);
    assert.equal(made.code, 0, made.stderr);
    const key = /qzk_[A-Za-z0-9_-]{43}/.exec(made.stdout)?.[0];
    assert.ok(key, made.stdout);
    await eventually(() => chat(gw, { from: REMOTE, key }), (r) => r.status === 200);
    const listed = await runGateway(['keys', 'list', '--data-dir', gw.dataDir]);
    assert.match(listed.stdout, /from-cli/);
    assert.equal(listed.stdout.includes(key), false);
    const revoked = await runGateway(['keys', 'revoke', 'from-cli', '--data-dir', gw.dataDir]);
    assert.equal(revoked.code, 0, revoked.stderr);
    await eventually(() => chat(gw, { from: REMOTE, key }), (r) => r.status === 401);
  });

  test('the openai client works with a key', async () => {
    await setSettings(gw, { require_access_key: 'always' });
    try {
      const client = new OpenAI({ baseURL: `${gw.url}/v1`, apiKey: keys.valid, maxRetries: 0, timeout: 30000 });
      const answer = await client.chat.completions.create({ model: 'auto', messages: [{ role: 'user', content: 'hi' }] });
      assert.equal(answer.choices[0].message.content, 'Hello, world');
      const refused = new OpenAI({ baseURL: `${gw.url}/v1`, apiKey: keys.wrong, maxRetries: 0, timeout: 30000 });
      await assert.rejects(refused.models.list(), (e) => e.status === 401);
    } finally {
      await setSettings(gw, { require_access_key: 'auto' });
    }
  });
});
