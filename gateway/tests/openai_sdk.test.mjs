// The official openai npm package, pointed at the gateway's /v1, as any
// application would use it.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import OpenAI from 'openai';

import { startGateway } from './lib/gateway_process.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';
import { useProviders, waitForHistory } from './lib/chat_client.mjs';

let gw;
let client;
const up = {};

before(async () => {
  up.ollama = await startFakeUpstream({ kind: 'ollama', models: ['llama3:8b'] });
  up.openai = await startFakeUpstream({ kind: 'openai', models: ['gpt-4o-mini'], apiKey: 'sk-upstream' });
  gw = await startGateway();
  await useProviders(gw, { ollama: { upstream: up.ollama }, openai: { upstream: up.openai, apiKey: 'sk-upstream' } });
  client = new OpenAI({ baseURL: `${gw.url}/v1`, apiKey: 'not-checked', maxRetries: 0, timeout: 30000 });
});

after(async () => {
  await gw?.stop();
  for (const u of Object.values(up)) await u.close();
});

test('models.list shows the registry', async () => {
  const ids = [];
  for await (const model of client.models.list()) ids.push(model.id);
  assert.deepEqual(ids, ['auto', 'ollama/llama3:8b', 'openai/gpt-4o-mini']);
});

test('a chat completion with model auto', async () => {
  const completion = await client.chat.completions.create({
    model: 'auto',
    messages: [
      { role: 'system', content: 'Be brief.' },
      { role: 'user', content: 'sdk hello' },
    ],
  });
  assert.equal(completion.object, 'chat.completion');
  assert.equal(completion.choices[0].message.role, 'assistant');
  assert.equal(completion.choices[0].message.content, 'Hello, world');
  assert.equal(completion.choices[0].finish_reason, 'stop');
  // The whole conversation goes upstream, not only the last message.
  assert.deepEqual(up.ollama.chatRequests().at(-1).body.messages, [
    { role: 'system', content: 'Be brief.' },
    { role: 'user', content: 'sdk hello' },
  ]);
  await waitForHistory(gw, (e) => e.some((x) => x.prompt === 'sdk hello' && x.success));
});

test('a streamed completion through provider/model and a bare model name', async () => {
  for (const model of ['openai/gpt-4o-mini', 'gpt-4o-mini']) {
    up.openai.next({ pieces: ['str', 'eamed ', '\u00fc'] });
    const stream = await client.chat.completions.create({
      model,
      stream: true,
      messages: [{ role: 'user', content: `sdk stream ${model}` }],
    });
    let text = '';
    let finish = null;
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? '';
      finish = chunk.choices[0]?.finish_reason ?? finish;
    }
    assert.equal(text, 'streamed \u00fc');
    assert.equal(finish, 'stop');
    assert.equal(up.openai.chatRequests().at(-1).headers.authorization, 'Bearer sk-upstream');
  }
  const entries = await waitForHistory(gw, (e) => e.filter((x) => x.prompt.startsWith('sdk stream')).length === 2);
  assert.ok(
    entries.filter((x) => x.prompt.startsWith('sdk stream')).every((x) => x.provider === 'openai' && x.success),
  );
});

test('errors come back as the SDK expects them', async () => {
  await assert.rejects(
    client.chat.completions.create({ model: 'no-such-model', messages: [{ role: 'user', content: 'x' }] }),
    (err) => err instanceof OpenAI.NotFoundError && err.code === 'model_not_found' && /no-such-model/.test(err.message),
  );
  up.ollama.next({ status: 500, errorMessage: 'upstream exploded' });
  await assert.rejects(
    client.chat.completions.create({ model: 'ollama/llama3:8b', messages: [{ role: 'user', content: 'x' }] }),
    (err) => err instanceof OpenAI.APIError && err.status === 502 && /upstream exploded/.test(err.message),
  );
});
