// OpenAI's Responses API through the gateway, with the official openai
// client: translated to chats for an Ollama-type and a custom OpenAI-type
// upstream, and passed through to an upstream that speaks it natively.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import OpenAI from 'openai';

import { startGateway } from './lib/gateway_process.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';
import {
  configureProvider,
  getJson,
  sendJson,
  useProviders,
  waitForHealth,
  waitForHistory,
} from './lib/chat_client.mjs';

let gw;
let client;
const up = {};

// An agent's upstream: a call to the tool while the last message is the
// user's, a text once the tool has answered.
const weatherAgent = (body) => {
  const last = body.messages.at(-1);
  if (last.role === 'tool') return { pieces: [`It is ${last.content} there.`] };
  return { pieces: [], toolCalls: [{ name: 'weather', arguments: { city: 'Oslo' } }] };
};

before(async () => {
  up.ollama = await startFakeUpstream({ kind: 'ollama', models: ['llama3:8b'] });
  up.compat = await startFakeUpstream({ kind: 'openai', models: ['gpt-4o-mini'] });
  up.native = await startFakeUpstream({ kind: 'openai', models: ['gpt-5'], apiKey: 'sk-native' });
  gw = await startGateway();
  await useProviders(gw, { ollama: { upstream: up.ollama }, openai: { upstream: up.native, apiKey: 'sk-native' } });
  await configureProvider(gw, 'compat', { type: 'openai', base_url: up.compat.baseUrl, enabled: true });
  await waitForHealth(gw, 'compat', 'online');
  client = new OpenAI({ baseURL: `${gw.url}/v1`, apiKey: 'not-checked', maxRetries: 0, timeout: 30000 });
});

after(async () => {
  await gw?.stop();
  for (const u of Object.values(up)) await u.close();
});

test('responses_api shows on OpenAI-type providers and takes only native or translate', async () => {
  const { body } = await getJson(gw, '/providers');
  const byName = body.providers;
  assert.equal(byName.openai.responses_api, 'native');
  assert.equal(byName.compat.responses_api, 'translate');
  assert.equal(byName.ollama.responses_api, undefined);
  const bad = await sendJson(gw, 'POST', '/providers/compat', { responses_api: 'sometimes' });
  assert.equal(bad.status, 400);
  assert.match(bad.text, /responses_api/);
  const wrongType = await sendJson(gw, 'POST', '/providers/ollama', { responses_api: 'native' });
  assert.equal(wrongType.status, 400);
});

test('responses.create, whole, translated for an Ollama-type upstream', async () => {
  const response = await client.responses.create({
    model: 'ollama/llama3:8b',
    instructions: 'Be brief.',
    input: 'responses hello',
  });
  assert.match(response.id, /^resp_/);
  assert.equal(response.object, 'response');
  assert.equal(response.status, 'completed');
  assert.ok(Number.isInteger(response.created_at));
  assert.equal(response.model, 'ollama/llama3:8b');
  assert.equal(response.output_text, 'Hello, world');
  assert.deepEqual(response.usage, {
    input_tokens: 7,
    input_tokens_details: { cached_tokens: 0 },
    output_tokens: 3,
    output_tokens_details: { reasoning_tokens: 0 },
    total_tokens: 10,
  });
  assert.deepEqual(up.ollama.chatRequests().at(-1).body.messages, [
    { role: 'system', content: 'Be brief.' },
    { role: 'user', content: 'responses hello' },
  ]);
  const entries = await waitForHistory(gw, (e) => e.some((x) => x.prompt === 'responses hello'));
  assert.ok(entries.find((x) => x.prompt === 'responses hello').success);
});

test('responses.stream gives numbered events and one terminal event; finalResponse has the text', async () => {
  up.compat.next({ pieces: ['str', 'eamed ', '\u00fc'] });
  const stream = client.responses.stream({ model: 'compat/gpt-4o-mini', input: 'responses stream' });
  const types = [];
  let last = -1;
  for await (const event of stream) {
    types.push(event.type);
    assert.equal(event.sequence_number, last + 1);
    last = event.sequence_number;
  }
  const final = await stream.finalResponse();
  assert.equal(final.output_text, 'streamed \u00fc');
  assert.equal(final.status, 'completed');
  assert.deepEqual(types.slice(0, 2), ['response.created', 'response.in_progress']);
  assert.equal(
    types.filter((t) => ['response.completed', 'response.failed', 'response.incomplete'].includes(t)).length,
    1,
  );
  assert.equal(types.at(-1), 'response.completed');
  assert.equal(types.filter((t) => t === 'response.output_text.delta').length, 3);
});

test('a function tool round trip, replaying the output as input', async () => {
  up.compat.setBehaviour({ script: weatherAgent });
  try {
    const tools = [
      {
        type: 'function',
        name: 'weather',
        description: 'Weather of a city',
        strict: false,
        parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
      },
    ];
    const first = await client.responses.create({
      model: 'compat/gpt-4o-mini',
      input: 'Weather in Oslo?',
      tools,
      store: false,
    });
    const call = first.output.find((item) => item.type === 'function_call');
    assert.ok(call, JSON.stringify(first.output));
    assert.equal(call.name, 'weather');
    assert.deepEqual(JSON.parse(call.arguments), { city: 'Oslo' });
    const second = await client.responses.create({
      model: 'compat/gpt-4o-mini',
      tools,
      store: false,
      input: [
        { role: 'user', content: 'Weather in Oslo?' },
        ...first.output,
        { type: 'function_call_output', call_id: call.call_id, output: 'cold' },
      ],
    });
    assert.equal(second.output_text, 'It is cold there.');
    const sent = up.compat.chatRequests().at(-1).body;
    assert.equal(sent.tools[0].function.name, 'weather');
    assert.equal(sent.messages[1].tool_calls[0].id, call.call_id);
    assert.deepEqual(sent.messages[2], { role: 'tool', tool_call_id: call.call_id, content: 'cold' });
  } finally {
    up.compat.setBehaviour({});
  }
});

test('previous_response_id continues a stored conversation; after DELETE it is 404', async () => {
  const first = await client.responses.create({ model: 'ollama/llama3:8b', input: 'My name is Ada.' });
  up.ollama.next({ pieces: ['Your name is Ada.'] });
  const second = await client.responses.create({
    model: 'ollama/llama3:8b',
    input: 'What is my name?',
    previous_response_id: first.id,
  });
  assert.equal(second.output_text, 'Your name is Ada.');
  assert.equal(second.previous_response_id, first.id);
  assert.deepEqual(up.ollama.chatRequests().at(-1).body.messages, [
    { role: 'user', content: 'My name is Ada.' },
    { role: 'assistant', content: 'Hello, world' },
    { role: 'user', content: 'What is my name?' },
  ]);
  const stored = await client.responses.retrieve(second.id);
  assert.equal(stored.output_text, 'Your name is Ada.');
  const items = await client.responses.inputItems.list(second.id);
  assert.equal(items.data.length, 1);
  assert.equal(items.data[0].content[0].text, 'What is my name?');

  const deleted = await client.responses.delete(first.id);
  assert.deepEqual(deleted, { id: first.id, object: 'response', deleted: true });
  await assert.rejects(
    client.responses.retrieve(first.id),
    (e) => e.status === 404 && e instanceof OpenAI.NotFoundError,
  );
  await assert.rejects(
    client.responses.create({ model: 'ollama/llama3:8b', input: 'again', previous_response_id: second.id }),
    (e) => e.status === 404 && /not found/.test(e.message),
  );
});

test('a streamed response is stored by the time its terminal event arrives', async () => {
  const stream = client.responses.stream({ model: 'ollama/llama3:8b', input: 'stream and keep' });
  const final = await stream.finalResponse();
  const stored = await client.responses.retrieve(final.id);
  assert.equal(stored.output_text, 'Hello, world');
  assert.equal(stored.status, 'completed');
  up.ollama.next({ pieces: ['Continued.'] });
  const next = await client.responses.create({
    model: 'ollama/llama3:8b',
    input: 'go on',
    previous_response_id: final.id,
  });
  assert.equal(next.output_text, 'Continued.');
  assert.deepEqual(
    up.ollama
      .chatRequests()
      .at(-1)
      .body.messages.map((m) => m.content),
    ['stream and keep', 'Hello, world', 'go on'],
  );
});

test('store: false keeps nothing', async () => {
  const response = await client.responses.create({ model: 'ollama/llama3:8b', input: 'forget me', store: false });
  assert.equal(response.store, false);
  await assert.rejects(client.responses.retrieve(response.id), (e) => e.status === 404);
});

test('text.format with a JSON schema becomes the chat response_format', async () => {
  up.compat.next({ pieces: ['{"answer":', '4}'] });
  const schema = {
    type: 'object',
    properties: { answer: { type: 'integer' } },
    required: ['answer'],
    additionalProperties: false,
  };
  const response = await client.responses.create({
    model: 'compat/gpt-4o-mini',
    input: 'What is 2+2?',
    text: { format: { type: 'json_schema', name: 'sum', schema, strict: true } },
  });
  assert.deepEqual(JSON.parse(response.output_text), { answer: 4 });
  assert.deepEqual(up.compat.chatRequests().at(-1).body.response_format, {
    type: 'json_schema',
    json_schema: { name: 'sum', schema, strict: true },
  });
});

test('built-in tools are refused by name on a translated target', async () => {
  await assert.rejects(
    client.responses.create({ model: 'ollama/llama3:8b', input: 'search', tools: [{ type: 'web_search' }] }),
    (e) => e.status === 400 && /"web_search"/.test(e.message) && e.param === 'tools[0].type',
  );
});

test('a failure before the first byte is an HTTP error in OpenAI shape; after it, response.failed', async () => {
  up.compat.next({ status: 500, errorMessage: 'boom' });
  await assert.rejects(
    client.responses.create({ model: 'compat/gpt-4o-mini', input: 'fail early', stream: true }),
    (e) => e.status === 502 && /boom/.test(e.message),
  );
  up.compat.next({ pieces: ['partial', ' more'], breakAfter: 1 });
  const stream = await client.responses.create({ model: 'compat/gpt-4o-mini', input: 'fail late', stream: true });
  const types = [];
  for await (const event of stream) types.push(event.type);
  assert.equal(types.at(-1), 'response.failed');
  assert.ok(types.includes('response.output_text.delta'));
});

test('a native upstream gets the body with only model replaced, and its answer as it sent it', async () => {
  const body = {
    model: 'openai/gpt-5',
    input: 'native hello',
    store: true,
    include: ['reasoning.encrypted_content'],
    tools: [{ type: 'web_search' }],
  };
  const whole = await client.responses.create(body);
  assert.match(whole.id, /^resp_fake/);
  assert.equal(whole.output_text, 'Hello, world');
  const sent = up.native.responsesRequests().at(-1);
  assert.deepEqual(sent.body, { ...body, model: 'gpt-5' });
  assert.equal(sent.headers.authorization, 'Bearer sk-native');

  const stream = client.responses.stream({ model: 'openai/gpt-5', input: 'native stream' });
  const final = await stream.finalResponse();
  assert.equal(final.output_text, 'Hello, world');
  assert.equal(up.native.responsesRequests().at(-1).body.stream, true);
  await waitForHistory(gw, (e) =>
    e.some((x) => x.prompt === 'native stream' && x.success && x.response === 'Hello, world'),
  );
});

test("access keys: a key is asked for as on chat completions, and a stored response is its key's alone", async () => {
  const makeKey = async (name) => {
    const res = await sendJson(gw, 'POST', '/access-keys', { name });
    assert.equal(res.status, 201, res.text);
    return res.body.key.key;
  };
  const keyA = await makeKey('responses-a');
  const keyB = await makeKey('responses-b');
  const setting = await sendJson(gw, 'POST', '/api-settings', { require_access_key: 'always' });
  assert.equal(setting.status, 200, setting.text);
  try {
    const as = (apiKey) => new OpenAI({ baseURL: `${gw.url}/v1`, apiKey, maxRetries: 0, timeout: 30000 });
    await assert.rejects(
      as('sk-not-a-key').responses.create({ model: 'ollama/llama3:8b', input: 'no key' }),
      (e) => e instanceof OpenAI.AuthenticationError,
    );
    const mine = await as(keyA).responses.create({ model: 'ollama/llama3:8b', input: 'keyed' });
    assert.equal((await as(keyA).responses.retrieve(mine.id)).id, mine.id);
    await assert.rejects(as(keyB).responses.retrieve(mine.id), (e) => e.status === 404);
    await assert.rejects(as(keyB).responses.delete(mine.id), (e) => e.status === 404);
    await assert.rejects(
      as(keyB).responses.create({ model: 'ollama/llama3:8b', input: 'steal', previous_response_id: mine.id }),
      (e) => e.status === 404,
    );
  } finally {
    const back = await sendJson(gw, 'POST', '/api-settings', { require_access_key: 'auto' });
    assert.equal(back.status, 200, back.text);
  }
});

test('input_tokens counts what the model would read', async () => {
  const res = await sendJson(gw, 'POST', '/v1/responses/input_tokens', {
    model: 'ollama/llama3:8b',
    input: 'count these words please',
  });
  assert.equal(res.status, 200, res.text);
  assert.equal(res.body.object, 'response.input_tokens');
  assert.ok(res.body.input_tokens > 0);
});
