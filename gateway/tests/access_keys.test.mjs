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

describe('access that cannot be dodged', () => {
  let gw;
  let up;
  let openaiUp;

  before(async () => {
    up = await startFakeUpstream({ kind: 'ollama', models: ['llama3:8b', 'qwen2:7b'] });
    openaiUp = await startFakeUpstream({ kind: 'openai', models: ['gpt-4o-mini'] });
    gw = await startGateway();
    await useProviders(gw, { ollama: { upstream: up }, openai: { upstream: openaiUp, apiKey: 'sk-up' } });
    await setSettings(gw, { local_networks: ['127.0.0.1/32'] });
  });

  after(async () => {
    await gw?.stop();
    await up?.close();
    await openaiUp?.close();
  });

  // A stream of `key` (POST /chat/stream unless told) whose answer the
  // upstream holds until release().
  async function heldStream(key, path = '/chat/stream', body = { provider: 'ollama', model: 'llama3:8b', message: 'hold' }) {
    let release;
    up.next({ holdBeforeEnd: new Promise((r) => (release = r)) });
    let began;
    const started = new Promise((r) => (began = r));
    const done = request(gw, { from: REMOTE, method: 'POST', path, key, body, onResponse: () => began() });
    await started;
    return { release: () => release(), done };
  }

  test('a stream is a stream however it is spelled: escaped field names and trailing slashes take the slot', async () => {
    const key = await makeKey(gw, { name: 'one-slot', max_streams: 1 });
    const held = await heldStream(key);
    const attempts = [
      ['POST /chat/stream/', { path: '/chat/stream/', body: { provider: 'ollama', model: 'llama3:8b', message: 'x' } }],
      ['an escaped "stream"', {
        path: '/v1/chat/completions',
        body: '{"model":"ollama/llama3:8b","messages":[{"role":"user","content":"x"}],"\\u0073tream":true}',
      }],
      ['/api/chat streams by default', { path: '/api/chat', body: { model: 'ollama/llama3:8b', messages: [{ role: 'user', content: 'x' }] } }],
    ];
    for (const [what, opts] of attempts) {
      const res = await request(gw, { from: REMOTE, method: 'POST', key, ...opts });
      assert.equal(res.status, 429, `${what}: ${res.text}`);
      assert.match(res.text, /max_streams/);
    }
    held.release();
    assert.equal((await held.done).status, 200);
    const after = await request(gw, { from: REMOTE, method: 'POST', key, path: '/chat/stream/', body: { provider: 'ollama', model: 'llama3:8b', message: 'x' } });
    assert.equal(after.status, 200, after.text);
  });

  test('token budgets: requests in flight reserve, embeddings count, and a reused name starts afresh', async () => {
    // The fake upstream reports 7 + 3 tokens per chat, and 2 per embedded input.
    const key = await makeKey(gw, { name: 'budget', tpd: 15 });
    const held = await heldStream(key);
    const meanwhile = await chat(gw, { from: REMOTE, key, body: { provider: 'ollama', model: 'llama3:8b', message: 'x' } });
    assert.equal(meanwhile.status, 429, meanwhile.text); // the held one reserves 4096
    assert.equal(meanwhile.headers['retry-after'], '1');
    held.release();
    assert.equal((await held.done).status, 200);
    assert.equal((await chat(gw, { from: REMOTE, key, body: { provider: 'ollama', model: 'llama3:8b', message: 'x' } })).status, 200);
    assert.equal((await chat(gw, { from: REMOTE, key })).status, 429); // 20 spent

    // With max_tokens the reservation is that much: two fit side by side.
    const small = await makeKey(gw, { name: 'small-answers', tpd: 100 });
    const v1 = { model: 'ollama/llama3:8b', messages: [{ role: 'user', content: 'x' }], max_tokens: 20 };
    const first = await heldStream(small, '/v1/chat/completions', { ...v1, stream: true });
    const beside = await request(gw, { from: REMOTE, method: 'POST', path: '/v1/chat/completions', key: small, body: v1 });
    assert.equal(beside.status, 200, beside.text);
    first.release();
    assert.equal((await first.done).status, 200);

    const embedder = await makeKey(gw, { name: 'embedder', tpd: 5 });
    const embed = () => request(gw, { from: REMOTE, method: 'POST', path: '/v1/embeddings', key: embedder, body: { model: 'ollama/llama3:8b', input: ['a', 'b', 'c'] } });
    assert.equal((await embed()).status, 200);
    const spent = await embed();
    assert.equal(spent.status, 429, spent.text);
    assert.match(spent.json.error.message, /tpd/);
    assert.equal((await sendJson(gw, 'GET', '/access-keys/embedder/usage')).body.days[0].prompt_tokens, 6);

    assert.equal((await sendJson(gw, 'DELETE', '/access-keys/budget')).status, 200);
    const reused = await makeKey(gw, { name: 'budget', tpd: 15 });
    assert.equal((await chat(gw, { from: REMOTE, key: reused })).status, 200);
    const usage = (await sendJson(gw, 'GET', '/access-keys/budget/usage')).body.days[0];
    assert.deepEqual([usage.requests, usage.prompt_tokens], [1, 7]);
  });

  test('an absurd token count is the upstream\'s error: no total wraps', async () => {
    const key = await makeKey(gw, { name: 'absurd', tpd: 1000 });
    const max = '9223372036854775807';
    openaiUp.next({
      wholeText: `{"id":"c1","object":"chat.completion","created":1,"model":"gpt-4o-mini","choices":[{"index":0,"message":{"role":"assistant","content":"big"},"finish_reason":"stop"}],"usage":{"prompt_tokens":${max},"completion_tokens":${max},"total_tokens":${max}}}`,
    });
    const res = await request(gw, { from: REMOTE, method: 'POST', path: '/v1/chat/completions', key, body: { model: 'openai/gpt-4o-mini', messages: [{ role: 'user', content: 'x' }] } });
    assert.equal(res.status, 200, res.text);
    await waitForLog(gw, 'provider', [/openai: gpt-4o-mini reported an impossible token count \(9223372036854775807\)/]);
    const usage = (await sendJson(gw, 'GET', '/access-keys/absurd/usage')).body.days[0];
    assert.deepEqual([usage.prompt_tokens, usage.completion_tokens], [0, 0]);
    await waitForHistory(gw, (list) => list.some((e) => e.response === 'big'));
    const stats = (await sendJson(gw, 'GET', '/dashboard')).body.stats;
    assert.ok(stats.total_prompt_tokens >= 0 && stats.total_completion_tokens >= 0, JSON.stringify(stats));
  });

  test('a key sees only the models it may use', async () => {
    const key = await makeKey(gw, { name: 'llama-only', allowed_models: ['ollama/llama3:8b'] });
    const models = await request(gw, { from: REMOTE, path: '/v1/models', key });
    assert.deepEqual(models.json.data.map((m) => m.id), ['auto', 'ollama/llama3:8b']);
    const tags = await request(gw, { from: REMOTE, path: '/api/tags', key });
    assert.deepEqual(tags.json.models.map((m) => m.name), ['ollama/llama3:8b']);
    const panel = await request(gw, { from: REMOTE, path: '/models', key });
    assert.deepEqual(panel.json.models.map((m) => m.name), ['llama3:8b']);
    const rows = [
      ['/v1/models/ollama/llama3:8b', 200],
      ['/v1/models/ollama/qwen2:7b', 404],
      ['/v1/models/qwen2:7b', 404],
      ['/v1/models/openai/gpt-4o-mini', 404],
    ];
    for (const [p, want] of rows) {
      const res = await request(gw, { from: REMOTE, path: p, key });
      assert.equal(res.status, want, `${p}: ${res.text}`);
      if (want === 404) assert.equal(res.json.error.code, 'model_not_found');
    }
    for (const [model, want] of [['ollama/llama3:8b', 200], ['ollama/qwen2:7b', 404], ['qwen2:7b', 404]]) {
      const res = await request(gw, { from: REMOTE, method: 'POST', path: '/api/show', key, body: { model } });
      assert.equal(res.status, want, `${model}: ${res.text}`);
      if (want === 404) assert.equal(typeof res.json.error, 'string');
    }
    const byProvider = await makeKey(gw, { name: 'openai-only', allowed_providers: ['openai'] });
    const theirs = await request(gw, { from: REMOTE, path: '/v1/models', key: byProvider });
    assert.deepEqual(theirs.json.data.map((m) => m.id), ['auto', 'openai/gpt-4o-mini']);
  });

  test('management is this machine\'s or an admin key\'s; /status shows nothing of the set-up', async () => {
    const chatKey = await makeKey(gw, { name: 'chat-only' });
    const made = await runGateway(['keys', 'create', 'operator', '--admin', '--data-dir', gw.dataDir]);
    assert.equal(made.code, 0, made.stderr);
    const adminKey = /qzk_[A-Za-z0-9_-]{43}/.exec(made.stdout)?.[0];
    assert.ok(adminKey, made.stdout);
    await eventually(() => request(gw, { from: REMOTE, path: '/providers', key: adminKey }), (r) => r.status === 200);
    const routes = [
      ['GET', '/providers'], ['GET', '/routing'], ['GET', '/api-settings'], ['GET', '/dashboard'],
      ['GET', '/network-info'], ['POST', '/routing/evaluate', { message: 'hi' }], ['GET', '/history'],
      ['GET', '/access-keys'], ['GET', '/logs/api'], ['GET', '/metrics'], ['GET', '/providers/ollama/test'],
    ];
    const wrong = [];
    for (const [method, p, body] of routes) {
      for (const [who, key, want] of [['none', undefined, 401], ['chat key', chatKey, 403], ['admin key', adminKey, 'not refused']]) {
        const res = await request(gw, { from: REMOTE, method, path: p, body, key });
        const got = res.status === 401 || res.status === 403 ? res.status : 'not refused';
        if (got !== want) wrong.push({ method, p, who, want, got: res.status });
      }
    }
    assert.deepEqual(wrong, [], JSON.stringify(wrong));
    const listed = await sendJson(gw, 'GET', '/access-keys');
    assert.deepEqual(listed.body.keys.filter((k) => k.admin).map((k) => k.name), ['operator']);

    const remote = await request(gw, { from: REMOTE, path: '/status' });
    assert.equal(remote.status, 200);
    assert.deepEqual(Object.keys(remote.json).sort(), ['service', 'status', 'success']);
    const local = await request(gw, { path: '/status' });
    assert.ok(local.json.data_dir && local.json.listen, local.text); // the panel's settings page still sees it all
  });
});

test('GET /api-settings shows which addresses count as this machine when none are set', async () => {
  const gw = await startGateway();
  try {
    const settings = await sendJson(gw, 'GET', '/api-settings');
    assert.ok(Array.isArray(settings.body.local_networks), settings.text);
    assert.ok(settings.body.local_networks.includes('127.0.0.0/8'));
    assert.equal(settings.body.local_networks_configured, false);
    assert.equal(settings.body.default_max_tokens, 4096);
  } finally {
    await gw.stop();
  }
});
