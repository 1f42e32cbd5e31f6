// Custom providers through the real gateway binary: a model named
// "provider/model" reaches that provider in rules and chats even where a
// built-in lists the same name, and deleting a custom provider removes it
// everywhere while the built-ins refuse to go.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { configureProvider, getJson, sendJson, useProviders, waitForHealth } from './lib/chat_client.mjs';
import { startGateway } from './lib/gateway_process.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';

let gw;
const up = {};

before(async () => {
  // Both list the same model name: only the prefix tells them apart.
  up.openai = await startFakeUpstream({ kind: 'openai', models: ['fake-gpt-large'], apiKey: 'sk-test' });
  up.custom = await startFakeUpstream({ kind: 'openai', models: ['fake-gpt-large', 'fake-coder'] });
  gw = await startGateway();
  await useProviders(gw, { openai: { upstream: up.openai, apiKey: 'sk-test' } });
  await configureProvider(gw, 'my_vllm', { type: 'openai', enabled: true, base_url: up.custom.baseUrl });
  await waitForHealth(gw, 'my_vllm', 'online');
});

after(async () => {
  await gw?.stop();
  for (const u of Object.values(up)) await u.close();
});

test('a rule and a chat on "my_vllm/<model>" go to my_vllm, not to the first provider listing the name', async () => {
  const saved = await sendJson(gw, 'POST', '/routing', {
    name: 'coder', enabled: true, priority: 1, match_type: 'keyword', keyword: 'code',
    max_length: 1000000, provider: 'auto', model: 'my_vllm/fake-coder',
  });
  assert.equal(saved.status, 200, saved.text);
  assert.equal(saved.body.rule.provider, 'my_vllm');
  assert.equal(saved.body.rule.model, 'fake-coder');
  const evaluated = await sendJson(gw, 'POST', '/routing/evaluate', { message: 'some code please' });
  assert.equal(evaluated.body.provider, 'my_vllm', evaluated.text);
  assert.equal(evaluated.body.model, 'fake-coder');

  for (const [provider, model, answeredBy] of [
    ['auto', 'my_vllm/fake-gpt-large', 'my_vllm'],
    ['my_vllm', 'my_vllm/fake-gpt-large', 'my_vllm'],
    ['auto', 'openai/fake-gpt-large', 'openai'],
  ]) {
    const chat = await sendJson(gw, 'POST', '/chat', { provider, model, message: 'hi' });
    assert.equal(chat.status, 200, chat.text);
    assert.equal(chat.body.provider, answeredBy, `${provider} ${model}`);
    assert.equal(chat.body.model, 'fake-gpt-large');
  }
  assert.equal(up.custom.chatRequests().at(-1).body.model, 'fake-gpt-large');
  await sendJson(gw, 'DELETE', '/routing');
});

test('DELETE /providers/{name} refuses the built-ins and unknown names, and removes a custom one everywhere', async () => {
  for (const [name, status, words] of [
    ['ollama', 409, /built in/],
    ['ollama_cloud', 409, /built in/],
    ['openai', 409, /built in/],
    ['nobody', 404, /Unknown provider "nobody"/],
  ]) {
    const res = await sendJson(gw, 'DELETE', `/providers/${name}`);
    assert.equal(res.status, status, `${name}: ${res.text}`);
    assert.match(res.body.error, words);
  }
  assert.deepEqual(Object.keys((await getJson(gw, '/providers')).body.providers), ['ollama', 'ollama_cloud', 'openai', 'my_vllm']);

  const removed = await sendJson(gw, 'DELETE', '/providers/my_vllm');
  assert.equal(removed.status, 200, removed.text);
  assert.equal(removed.body.success, true);
  assert.match(removed.body.message, /my_vllm/);
  assert.deepEqual(Object.keys((await getJson(gw, '/providers')).body.providers), ['ollama', 'ollama_cloud', 'openai']);
  assert.equal((await getJson(gw, '/dashboard')).body.providers.my_vllm, undefined);
  const models = (await getJson(gw, '/models')).body.models;
  assert.deepEqual(models.map((m) => m.provider), ['openai']);
  const chat = await sendJson(gw, 'POST', '/chat', { provider: 'my_vllm', model: 'auto', message: 'hi' });
  assert.equal(chat.status, 400, chat.text);

  // The name is free again, and taken once more: an add does not change it.
  await configureProvider(gw, 'my_vllm', { create: true, type: 'openai', enabled: true, base_url: up.custom.baseUrl });
  await waitForHealth(gw, 'my_vllm', 'online');
  const again = await sendJson(gw, 'POST', '/providers/my_vllm', { create: true, type: 'openai', base_url: 'http://127.0.0.1:1/v1' });
  assert.equal(again.status, 409, again.text);
  assert.match(again.body.error, /exists already/);
  assert.equal((await getJson(gw, '/providers')).body.providers.my_vllm.base_url, up.custom.baseUrl);
});
