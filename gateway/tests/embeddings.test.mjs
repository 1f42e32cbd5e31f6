// Embeddings through the gateway on both surfaces (the openai SDK's
// embeddings.create and the ollama client's embed), each to an Ollama-type
// and an OpenAI-type fake upstream, checked against the vectors the fake
// sent; "auto" choosing an embedding model; the history row; refusals.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import OpenAI from 'openai';
import { Ollama } from 'ollama';

import { startGateway } from './lib/gateway_process.mjs';
import { fakeVector, startFakeUpstream } from './lib/fake_upstream.mjs';
import { sendJson, useProviders, waitForHistory } from './lib/chat_client.mjs';

let gw;
let openai;
let ollama;
const up = {};

const MODELS = [
  { kind: 'ollama', model: 'ollama/nomic-embed-text' },
  { kind: 'openai', model: 'openai/text-embedding-3-small' },
];

// float32 values from OpenAI's base64 encoding.
function decodeFloats(text) {
  const bytes = Buffer.from(text, 'base64');
  return Array.from({ length: bytes.length / 4 }, (_, i) => bytes.readFloatLE(i * 4));
}

const embedRequests = (kind) =>
  up[kind].requests.filter((r) => r.path.endsWith('/embed') || r.path.endsWith('/embeddings'));

before(async () => {
  up.ollama = await startFakeUpstream({ kind: 'ollama', models: ['llama3:8b', 'nomic-embed-text'] });
  up.openai = await startFakeUpstream({ kind: 'openai', models: ['gpt-4o-mini', 'text-embedding-3-small'] });
  gw = await startGateway();
  await useProviders(gw, { ollama: { upstream: up.ollama }, openai: { upstream: up.openai } });
  openai = new OpenAI({ baseURL: `${gw.url}/v1`, apiKey: 'unused', maxRetries: 0 });
  ollama = new Ollama({ host: gw.url });
});

after(async () => {
  await gw?.stop();
  for (const u of Object.values(up)) await u.close();
});

for (const { kind, model } of MODELS) {
  describe(`to an ${kind}-type upstream`, () => {
    test('openai embeddings.create, float and base64', async () => {
      const texts = ['first text', 'a second, longer text'];
      const floats = await openai.embeddings.create({ model, input: texts, encoding_format: 'float' });
      assert.deepEqual(
        floats.data.map((d) => d.embedding),
        texts.map((t) => fakeVector(t)),
      );
      assert.equal(floats.model, model);
      assert.equal(floats.usage.prompt_tokens, 4);
      const sent = embedRequests(kind).at(-1).body;
      assert.deepEqual([sent.model, sent.input], [model.split('/')[1], texts]);

      // The SDK asks for base64 by itself and decodes it; read it raw as well.
      const decoded = await openai.embeddings.create({ model, input: 'one text' });
      const expected = fakeVector('one text');
      decoded.data[0].embedding.forEach((v, i) => assert.ok(Math.abs(v - expected[i]) < 1e-6, `${v} ${expected[i]}`));
      const raw = await sendJson(gw, 'POST', '/v1/embeddings', {
        model,
        input: 'one text',
        encoding_format: 'base64',
        dimensions: 3,
      });
      assert.equal(raw.status, 200, raw.text);
      assert.equal(typeof raw.body.data[0].embedding, 'string');
      decodeFloats(raw.body.data[0].embedding).forEach((v, i) =>
        assert.ok(Math.abs(v - fakeVector('one text', 3)[i]) < 1e-6),
      );
      assert.equal(embedRequests(kind).at(-1).body.dimensions, 3);
      const entries = await waitForHistory(gw, (e) => e.some((x) => x.prompt === texts[0]));
      assert.equal(entries.find((x) => x.prompt === texts[0]).surface, 'openai-embeddings');
    });

    test('ollama embed, and the history row', async () => {
      const input = [`ollama embed ${kind}`, 'two'];
      const answer = await ollama.embed({ model, input });
      assert.deepEqual(
        answer.embeddings,
        input.map((t) => fakeVector(t)),
      );
      assert.equal(answer.model, model);
      const entries = await waitForHistory(gw, (e) => e.some((x) => x.prompt === input[0]));
      const entry = entries.find((x) => x.prompt === input[0]);
      assert.deepEqual(
        [entry.provider, entry.model, entry.success, entry.response, entry.prompt_tokens, entry.surface],
        [kind, model.split('/')[1], true, '[2 vectors of 4 dimensions]', 4, 'ollama-embeddings'],
      );
    });
  });
}

test('"auto" and a bare name find an embedding model; a chat model is not chosen', async () => {
  const auto = await openai.embeddings.create({ model: 'auto', input: 'auto pick', encoding_format: 'float' });
  assert.equal(auto.model, 'ollama/nomic-embed-text');
  const bare = await ollama.embed({ model: 'text-embedding-3-small', input: 'bare name' });
  assert.equal(bare.model, 'openai/text-embedding-3-small');
});

test("refusals name what is wrong, in each surface's shape", async () => {
  const cases = [
    // [path, body, status, pattern]
    ['/v1/embeddings', { model: 'auto' }, 400, /"input" is required/],
    ['/v1/embeddings', { model: 'auto', input: [1, 2] }, 400, /"input" must be a string or a list of strings/],
    ['/v1/embeddings', { model: 'auto', input: 'x', encoding_format: 'hex' }, 400, /"encoding_format"/],
    ['/v1/embeddings', { model: 'no-such-model', input: 'x' }, 404, /No enabled provider lists model "no-such-model"/],
    ['/api/embed', { model: 'auto', input: [] }, 400, /must not be an empty list/],
    ['/api/embed', { model: 'openai/text-embedding-3-small', input: 'x', dimensions: 0 }, 400, /"dimensions"/],
  ];
  for (const [path, body, status, pattern] of cases) {
    const res = await sendJson(gw, 'POST', path, body);
    assert.equal(res.status, status, `${path} ${JSON.stringify(body)}: ${res.text}`);
    const message = path.startsWith('/v1') ? res.body.error.message : res.body.error;
    assert.match(message, pattern);
  }
  await assert.rejects(openai.embeddings.create({ model: 'no-such-model', input: 'x' }), OpenAI.NotFoundError);
});

test('an upstream error keeps its status', async () => {
  up.openai.next({ status: 429, errorMessage: 'slow down' });
  await assert.rejects(openai.embeddings.create({ model: 'openai/text-embedding-3-small', input: 'x' }), (err) => {
    assert.equal(err.status, 429);
    assert.match(err.message, /slow down/);
    return true;
  });
});
