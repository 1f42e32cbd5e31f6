// GET /metrics after a scripted mix of chats, streams, fallbacks, failures
// and hostile model names: the figures equal what was done, labels stay in
// bounded sets, and promtool accepts the exposition.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { startGateway } from './lib/gateway_process.mjs';
import { freePort } from '#test-lib/ports.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';
import {
  configureProvider,
  getJson,
  sendJson,
  streamChat,
  useProviders,
  waitForHealth,
  waitForHistory,
} from './lib/chat_client.mjs';
import { rawRequest } from './lib/raw_http.mjs';

async function scrape(gw) {
  const res = await fetch(`${gw.url}/metrics`);
  assert.equal(res.status, 200);
  assert.match(res.headers.get('content-type'), /^text\/plain; version=0\.0\.4/);
  return res.text();
}

// { 'name{labels}': value } for every sample line.
function samples(text) {
  const out = {};
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const at = line.lastIndexOf(' ');
    out[line.slice(0, at)] = Number(line.slice(at + 1));
  }
  return out;
}

const series = (name, labels = {}) =>
  Object.keys(labels).length === 0
    ? name
    : `${name}{${Object.keys(labels)
        .sort()
        .map((k) => `${k}="${labels[k]}"`)
        .join(',')}}`;

describe('GET /metrics', () => {
  let gw;
  const up = {};

  before(async () => {
    up.ollama = await startFakeUpstream({ kind: 'ollama', models: ['llama3:8b'] });
    up.openai = await startFakeUpstream({ kind: 'openai', models: ['gpt-4o-mini'], apiKey: 'sk-test' });
    gw = await startGateway();
    await useProviders(gw, { ollama: { upstream: up.ollama }, openai: { upstream: up.openai, apiKey: 'sk-test' } });
    const dead = await freePort();
    await configureProvider(gw, 'dead', { type: 'openai', enabled: true, base_url: `http://127.0.0.1:${dead}/v1` });
    await waitForHealth(gw, 'dead', 'offline');
    const rule = await sendJson(gw, 'POST', '/routing', {
      name: 'to dead',
      enabled: true,
      priority: 1,
      match_type: 'keyword',
      keyword: 'route-to-dead',
      max_length: 0,
      provider: 'dead',
      model: 'ghost',
    });
    assert.equal(rule.status, 200, rule.text);
  });

  after(async () => {
    await gw?.stop();
    for (const u of Object.values(up)) await u.close();
  });

  test('the figures equal what was done', async () => {
    for (let i = 0; i < 3; i++) {
      const res = await sendJson(gw, 'POST', '/chat', { provider: 'ollama', model: 'auto', message: `hello ${i}` });
      assert.equal(res.status, 200, res.text);
    }
    for (let i = 0; i < 2; i++) {
      const res = await streamChat(gw, { provider: 'openai', model: 'gpt-4o-mini', message: `stream ${i}` });
      assert.equal(res.status, 200);
    }
    const v1 = await sendJson(gw, 'POST', '/v1/chat/completions', {
      model: 'gpt-4o-mini',
      messages: [{ role: 'user', content: 'via v1' }],
    });
    assert.equal(v1.status, 200, v1.text);
    // Refused by the dead provider, answered by a fallback.
    const fell = await sendJson(gw, 'POST', '/chat', {
      provider: 'auto',
      model: 'auto',
      message: 'please route-to-dead',
    });
    assert.equal(fell.status, 200, fell.text);
    // A 4xx from the upstream is not retried elsewhere: a failure.
    up.openai.next({ status: 400, errorMessage: 'bad request' });
    const failed = await sendJson(gw, 'POST', '/chat', { provider: 'openai', model: 'gpt-4o-mini', message: 'fail' });
    assert.equal(failed.status, 502, failed.text);
    // An unknown model is refused before any upstream call.
    const refused = await sendJson(gw, 'POST', '/chat', { provider: 'ollama', model: 'nope', message: 'x' });
    assert.equal(refused.status, 404, refused.text);
    const ollama = await sendJson(gw, 'POST', '/api/chat', {
      model: 'ollama/llama3:8b',
      messages: [{ role: 'user', content: 'via ollama' }],
      stream: false,
    });
    assert.equal(ollama.status, 200, ollama.text);
    await waitForHistory(gw, (entries) => entries.length >= 10);

    const text = await scrape(gw);
    const s = samples(text);
    const expected = [
      [
        series('qz_arvex_requests_total', { surface: 'panel', provider: 'ollama', model: 'llama3:8b', status: '200' }),
        3 + 1,
      ],
      [
        series('qz_arvex_requests_total', {
          surface: 'panel',
          provider: 'openai',
          model: 'gpt-4o-mini',
          status: '200',
        }),
        2,
      ],
      [
        series('qz_arvex_requests_total', {
          surface: 'openai',
          provider: 'openai',
          model: 'gpt-4o-mini',
          status: '200',
        }),
        1,
      ],
      [
        series('qz_arvex_requests_total', {
          surface: 'panel',
          provider: 'openai',
          model: 'gpt-4o-mini',
          status: '502',
        }),
        1,
      ],
      [series('qz_arvex_requests_total', { surface: 'panel', provider: 'ollama', model: 'other', status: '404' }), 1],
      [
        series('qz_arvex_requests_total', { surface: 'ollama', provider: 'ollama', model: 'llama3:8b', status: '200' }),
        1,
      ],
      // The fake upstream reports 7 prompt and 3 completion tokens per answer.
      [series('qz_arvex_tokens_total', { provider: 'ollama', model: 'llama3:8b', kind: 'prompt' }), 7 * 5],
      [series('qz_arvex_tokens_total', { provider: 'ollama', model: 'llama3:8b', kind: 'completion' }), 3 * 5],
      // Four answered and one refused before any upstream call.
      [series('qz_arvex_request_duration_seconds_count', { surface: 'panel', provider: 'ollama' }), 5],
      [series('qz_arvex_time_to_first_token_seconds_count', { provider: 'openai' }), 2],
      [series('qz_arvex_upstream_errors_total', { provider: 'dead', reason: 'refused' }), 1],
      [series('qz_arvex_upstream_errors_total', { provider: 'openai', reason: 'http_4xx' }), 1],
      [series('qz_arvex_fallbacks_total', { from_provider: 'dead', to_provider: 'ollama' }), 1],
      [series('qz_arvex_provider_up', { provider: 'ollama' }), 1],
      [series('qz_arvex_provider_up', { provider: 'dead' }), 0],
      ['qz_arvex_active_streams', 0],
      ['qz_arvex_history_rows', 10],
    ];
    for (const [name, value] of expected) assert.equal(s[name], value, `${name}\n${text}`);
    assert.ok(s.qz_arvex_open_connections >= 1);
    assert.ok(s.process_resident_memory_bytes > 0);
    assert.ok(s.process_open_fds > 0);
    assert.ok(Math.abs(s.process_start_time_seconds - Date.now() / 1000) < 3600);
    assert.equal(text.includes('qz_arvex_key_'), false, 'no key families without keys');
  });

  test('an active stream shows while it runs', async () => {
    let release;
    up.ollama.next({ holdBeforeEnd: new Promise((r) => (release = r)) });
    let seen;
    const running = streamChat(
      gw,
      { provider: 'ollama', model: 'auto', message: 'hold' },
      {
        onPiece: () => {
          seen ??= scrape(gw).then((text) => {
            release();
            return samples(text);
          });
        },
      },
    );
    const res = await running;
    assert.equal(res.status, 200);
    assert.equal((await seen).qz_arvex_active_streams, 1);
    assert.equal(samples(await scrape(gw)).qz_arvex_active_streams, 0);
  });

  test('hostile model names never become labels', async () => {
    const hostile = [
      'evil"} 1\nqz_injected 1',
      'x'.repeat(5000),
      'ünïcødé\\',
      ...Array.from({ length: 50 }, (_, i) => `m${i}`),
    ];
    for (const model of hostile) {
      await sendJson(gw, 'POST', '/chat', { provider: 'ollama', model, message: 'x' });
      await sendJson(gw, 'POST', '/v1/chat/completions', { model, messages: [{ role: 'user', content: 'x' }] });
      await sendJson(gw, 'POST', '/chat', { provider: model, model: 'auto', message: 'x' });
    }
    const text = await scrape(gw);
    assert.equal(text.includes('evil'), false);
    assert.equal(text.includes('qz_injected'), false);
    const models = new Set();
    const providers = new Set();
    for (const name of Object.keys(samples(text))) {
      for (const m of name.matchAll(/(?:^|[{,])model="([^"]*)"/g)) models.add(m[1]);
      for (const m of name.matchAll(/(?:^|[{,])provider="([^"]*)"/g)) providers.add(m[1]);
    }
    assert.deepEqual([...models].sort(), ['gpt-4o-mini', 'llama3:8b', 'other']);
    const configured = new Set(['dead', 'ollama', 'ollama_cloud', 'openai', 'other']);
    for (const p of providers) assert.ok(configured.has(p), `provider label ${p}`);
  });

  test('promtool accepts the exposition', async () => {
    const text = await scrape(gw);
    const check = spawnSync('promtool', ['check', 'metrics'], { input: text, encoding: 'utf8' });
    assert.equal(check.error, undefined, 'promtool must be installed (scripts/install-deps.sh)');
    assert.equal(check.status, 0, `${check.stdout}\n${check.stderr}`);
  });

  test('metrics_public opens it, and is stored like the other settings', async () => {
    const before = await getJson(gw, '/api-settings');
    assert.equal(before.body.metrics_public, false);
    const set = await sendJson(gw, 'POST', '/api-settings', { metrics_public: true });
    assert.equal(set.status, 200, set.text);
    const res = await rawRequest(gw, { path: '/metrics' });
    assert.equal(res.status, 200);
    const bad = await sendJson(gw, 'POST', '/api-settings', { metrics_public: 'yes' });
    assert.equal(bad.status, 400);
  });
});
