// Chat through the real gateway binary to fake upstreams of every kind:
// whole answers and streams, multi-byte characters split on the wire,
// breaks mid-stream, fallback before the first byte, client disconnects.

import assert from 'node:assert/strict';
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
  waitForLog,
} from './lib/chat_client.mjs';

describe('chat through each kind of provider', () => {
  let gw;
  const up = {};

  before(async () => {
    up.ollama = await startFakeUpstream({ kind: 'ollama', models: ['llama3:8b'] });
    up.cloud = await startFakeUpstream({ kind: 'ollama', models: ['gpt-oss:120b'], apiKey: 'cloud-key' });
    up.openai = await startFakeUpstream({ kind: 'openai', models: ['gpt-4o-mini'], apiKey: 'sk-test' });
    up.custom = await startFakeUpstream({ kind: 'openai', models: ['local-model'] });
    gw = await startGateway();
    await useProviders(gw, {
      ollama: { upstream: up.ollama },
      ollama_cloud: { upstream: up.cloud, apiKey: 'cloud-key' },
      openai: { upstream: up.openai, apiKey: 'sk-test' },
      lmstudio: { upstream: up.custom, type: 'openai' },
    });
    const dead = await freePort();
    await configureProvider(gw, 'dead', { type: 'openai', enabled: true, base_url: `http://127.0.0.1:${dead}/v1` });
    await waitForHealth(gw, 'dead', 'offline');
  });

  after(async () => {
    await gw?.stop();
    for (const u of Object.values(up)) await u.close();
  });

  const kinds = [
    { provider: 'ollama', model: 'llama3:8b', upstream: 'ollama', auth: undefined },
    { provider: 'ollama_cloud', model: 'gpt-oss:120b', upstream: 'cloud', auth: 'Bearer cloud-key' },
    { provider: 'openai', model: 'gpt-4o-mini', upstream: 'openai', auth: 'Bearer sk-test' },
    { provider: 'lmstudio', model: 'local-model', upstream: 'custom', auth: undefined },
  ];

  for (const k of kinds) {
    test(`${k.provider}: /chat and /chat/stream`, async () => {
      const whole = await sendJson(gw, 'POST', '/chat', { provider: k.provider, model: 'auto', message: 'hi there' });
      assert.equal(whole.status, 200, whole.text);
      assert.equal(whole.body.success, true);
      assert.equal(whole.body.response, 'Hello, world');
      assert.equal(whole.body.provider, k.provider);
      assert.equal(whole.body.model, k.model);
      assert.equal(whole.body.route_rule, '');
      assert.equal(typeof whole.body.latency_ms, 'number');
      let sent = up[k.upstream].chatRequests().at(-1);
      assert.equal(sent.body.stream, false);
      assert.deepEqual(sent.body.messages, [{ role: 'user', content: 'hi there' }]);
      assert.equal(sent.headers.authorization, k.auth);

      const streamed = await streamChat(gw, { provider: k.provider, model: 'auto', message: 'stream please' });
      assert.equal(streamed.status, 200);
      assert.equal(streamed.contentType, 'text/plain; charset=utf-8');
      assert.equal(streamed.broken, false);
      assert.equal(streamed.text, 'Hello, world');
      sent = up[k.upstream].chatRequests().at(-1);
      assert.equal(sent.body.stream, true);
      assert.equal(sent.body.model, k.model);
      assert.equal(sent.headers.authorization, k.auth);
    });
  }

  test('an explicit model with provider auto goes to the provider listing it', async () => {
    const res = await sendJson(gw, 'POST', '/chat', { provider: 'auto', model: 'local-model', message: 'hi' });
    assert.equal(res.status, 200, res.text);
    assert.equal(res.body.provider, 'lmstudio');
  });

  for (const [kind, upstream] of [
    ['ollama NDJSON', 'ollama'],
    ['openai SSE', 'openai'],
  ]) {
    test(`${kind}: multi-byte characters split byte by byte upstream arrive intact`, async () => {
      const pieces = ['h\u00e9llo ', 'w\u00f6rld ', '\u{1F600}', ' \u6f22\u5b57'];
      up[upstream].next({ pieces, splitBytes: 1 });
      const res = await streamChat(gw, { provider: upstream, model: 'auto', message: 'unicode' });
      assert.equal(res.status, 200);
      assert.equal(res.broken, false);
      assert.equal(res.text, pieces.join(''));
      assert.ok(!res.text.includes('\uFFFD'));
    });
  }

  test('a stream that breaks upstream after the first byte breaks the answer too', async () => {
    up.ollama.next({ pieces: ['part one ', 'part two ', 'never'], breakAfter: 2 });
    const res = await streamChat(gw, { provider: 'ollama', model: 'auto', message: 'break mid-stream' });
    assert.equal(res.status, 200);
    assert.equal(res.broken, true, 'the body must not end cleanly');
    assert.equal(res.text, 'part one part two ');
    const entries = await waitForHistory(gw, (e) => e.some((x) => x.prompt === 'break mid-stream'));
    const entry = entries.find((x) => x.prompt === 'break mid-stream');
    assert.equal(entry.success, false);
    assert.equal(entry.response, 'part one part two ');
    assert.notEqual(entry.error, '');
  });

  test('an error event inside an SSE stream breaks the answer', async () => {
    up.openai.next({ pieces: ['partial'], errorEvent: true, errorMessage: 'model overloaded' });
    const res = await streamChat(gw, { provider: 'openai', model: 'auto', message: 'error event' });
    assert.equal(res.broken, true);
    assert.equal(res.text, 'partial');
    const entries = await waitForHistory(gw, (e) => e.some((x) => x.prompt === 'error event'));
    assert.match(entries.find((x) => x.prompt === 'error event').error, /model overloaded/);
  });

  describe('fallback before the first byte', () => {
    before(async () => {
      for (const [name, keyword, provider, model] of [
        ['to dead', 'route-to-dead', 'dead', 'ghost'],
        ['to cloud', 'route-to-cloud', 'ollama_cloud', 'gpt-oss:120b'],
      ]) {
        const res = await sendJson(gw, 'POST', '/routing', {
          name,
          enabled: true,
          priority: 1,
          match_type: 'keyword',
          keyword,
          max_length: 0,
          provider,
          model,
        });
        assert.equal(res.status, 200, res.text);
      }
    });

    test('a refused connection falls back to the default', async () => {
      const res = await sendJson(gw, 'POST', '/chat', {
        provider: 'auto',
        model: 'auto',
        message: 'please route-to-dead',
      });
      assert.equal(res.status, 200, res.text);
      assert.equal(res.body.provider, 'ollama');
      assert.equal(res.body.model, 'llama3:8b');
      assert.equal(res.body.route_rule, '');
      await waitForLog(gw, 'routing', [/dead\/ghost failed before the first byte/, /answered by ollama\/llama3:8b/]);
    });

    for (const status of [429, 500]) {
      test(`HTTP ${status} falls back, also for a stream`, async () => {
        up.cloud.next({ status });
        const res = await streamChat(gw, { provider: 'auto', model: 'auto', message: `route-to-cloud ${status}` });
        assert.equal(res.status, 200);
        assert.equal(res.text, 'Hello, world');
        const entries = await waitForHistory(gw, (e) => e.some((x) => x.prompt === `route-to-cloud ${status}`));
        assert.equal(entries.find((x) => x.prompt === `route-to-cloud ${status}`).provider, 'ollama');
      });
    }

    test('a rule that matches takes the chat when its provider answers', async () => {
      const res = await sendJson(gw, 'POST', '/chat', {
        provider: 'auto',
        model: 'auto',
        message: 'route-to-cloud ok',
      });
      assert.equal(res.body.provider, 'ollama_cloud');
      assert.equal(res.body.route_rule, 'to cloud');
    });

    test('HTTP 401 does not fall back', async () => {
      const before = up.ollama.chatRequests().length;
      up.cloud.next({ status: 401, errorMessage: 'bad key' });
      const res = await streamChat(gw, { provider: 'auto', model: 'auto', message: 'route-to-cloud 401' });
      assert.equal(res.status, 502);
      assert.equal(res.json.success, false);
      assert.match(res.json.error, /HTTP 401: bad key/);
      assert.equal(up.ollama.chatRequests().length, before);
    });

    test('when every target fails before the first byte, the stream answers 502 JSON', async () => {
      up.ollama.next({ status: 503, errorMessage: 'loading model' });
      const res = await streamChat(gw, { provider: 'auto', model: 'auto', message: 'route-to-dead again' });
      assert.equal(res.status, 502);
      assert.equal(res.json.success, false);
      assert.match(res.json.error, /dead\/ghost/);
      assert.match(res.json.error, /ollama\/llama3:8b: HTTP 503: loading model/);
    });
  });

  test('a client that goes away cancels the upstream request', async () => {
    const disconnectsBefore = up.custom.disconnects;
    // The upstream holds its answer open after the pieces: only the gateway
    // giving up on it ends the request.
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    up.custom.next({ pieces: ['tick 0 ', 'tick 1 '], holdBeforeEnd: held });
    const controller = new AbortController();
    try {
      await assert.rejects(
        streamChat(
          gw,
          { provider: 'lmstudio', model: 'auto', message: 'go away early' },
          {
            signal: controller.signal,
            onPiece: () => controller.abort(),
          },
        ),
      );
      assert.ok((await up.custom.waitForDisconnect(disconnectsBefore)) > disconnectsBefore);
    } finally {
      release();
    }
    const entries = await waitForHistory(gw, (e) => e.some((x) => x.prompt === 'go away early'));
    const entry = entries.find((x) => x.prompt === 'go away early');
    assert.equal(entry.success, false);
    assert.match(entry.response, /^tick 0 /);
  });
});
