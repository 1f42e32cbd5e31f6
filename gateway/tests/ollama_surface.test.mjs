// The Ollama-compatible surface as the official ollama npm client uses it,
// with an Ollama-type and an OpenAI-type fake upstream behind the gateway,
// so that both translations are exercised.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Ollama } from 'ollama';

import { startGateway } from './lib/gateway_process.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';
import { openaiModelList, startRawUpstream } from './lib/raw_upstream.mjs';
import { sendJson, useProviders, waitForHistory } from './lib/chat_client.mjs';

let gw;
let client;
const up = {};

const MODELS = [
  { kind: 'ollama', model: 'ollama/llama3:8b' },
  { kind: 'openai', model: 'openai/gpt-4o-mini' },
];

const weatherTool = {
  type: 'function',
  function: { name: 'weather', description: 'The weather', parameters: { type: 'object', properties: { city: { type: 'string' } } } },
};

// What an Ollama server tells about its model.
const LLAMA_FACTS = {
  modelfile: 'FROM llama3:8b',
  parameters: 'stop "<|eot_id|>"',
  template: '{{ .Prompt }}',
  details: { parent_model: '', format: 'gguf', family: 'llama', families: ['llama'], parameter_size: '8.0B', quantization_level: 'Q4_0' },
  model_info: { 'general.architecture': 'llama', 'llama.context_length': 8192 },
  capabilities: ['completion', 'tools'],
  modified_at: '2024-05-01T10:00:00Z',
};

before(async () => {
  up.ollama = await startFakeUpstream({ kind: 'ollama', models: ['llama3:8b'], facts: { 'llama3:8b': LLAMA_FACTS } });
  up.openai = await startFakeUpstream({ kind: 'openai', models: ['gpt-4o-mini'], checksToolCalls: true });
  gw = await startGateway();
  await useProviders(gw, { ollama: { upstream: up.ollama }, openai: { upstream: up.openai } });
  client = new Ollama({ host: gw.url });
});

after(async () => {
  await gw?.stop();
  for (const u of Object.values(up)) await u.close();
});

const lastChat = (kind) => up[kind].chatRequests().at(-1).body;

test('list and version', async () => {
  const { models } = await client.list();
  assert.deepEqual(models.map((m) => m.name), ['ollama/llama3:8b', 'openai/gpt-4o-mini']);
  assert.equal(models[0].size, 1_000_000_000);
  const { version } = await client.version();
  assert.match(version, /^\d+\.\d+/);
});

for (const { kind, model } of MODELS) {
  test(`chat whole and streamed, with options and a tool call (${kind})`, async () => {
    up[kind].next({ pieces: ['Hel', 'lo'], usage: { prompt: 6, completion: 2 } });
    const whole = await client.chat({
      model,
      messages: [{ role: 'user', content: `ollama whole ${kind}` }],
      stream: false,
      options: { temperature: 0.5, num_predict: 20, stop: ['x'] },
      format: 'json',
    });
    assert.equal(whole.message.content, 'Hello');
    assert.equal(whole.done, true);
    assert.equal(whole.done_reason, 'stop');
    assert.equal(whole.prompt_eval_count, 6);
    assert.equal(whole.eval_count, 2);
    const sent = lastChat(kind);
    if (kind === 'openai') {
      assert.deepEqual([sent.temperature, sent.max_tokens, sent.stop, sent.response_format], [0.5, 20, ['x'], { type: 'json_object' }]);
    } else {
      assert.deepEqual(sent.options, { temperature: 0.5, stop: ['x'], num_predict: 20 });
      assert.equal(sent.format, 'json');
    }

    up[kind].next({ pieces: ['str', 'eamed'], usage: { prompt: 4, completion: 2 } });
    const stream = await client.chat({ model, messages: [{ role: 'user', content: `ollama stream ${kind}` }], stream: true });
    let text = '';
    let last;
    for await (const part of stream) {
      text += part.message?.content ?? '';
      last = part;
    }
    assert.equal(text, 'streamed');
    assert.equal(last.done, true);
    assert.equal(last.eval_count, 2);
    assert.ok(last.total_duration >= 0);

    up[kind].next({ pieces: [], toolCalls: [{ name: 'weather', arguments: { city: 'Oslo' } }] });
    const called = await client.chat({ model, messages: [{ role: 'user', content: 'weather?' }], tools: [weatherTool], stream: false });
    assert.deepEqual(called.message.tool_calls, [{ function: { name: 'weather', arguments: { city: 'Oslo' } } }]);
    if (kind === 'openai') assert.deepEqual(lastChat('openai').tools, [weatherTool]);

    const entries = await waitForHistory(gw, (e) => e.some((x) => x.prompt === `ollama stream ${kind}`));
    const entry = entries.find((x) => x.prompt === `ollama stream ${kind}`);
    assert.deepEqual([entry.provider, entry.success, entry.prompt_tokens, entry.completion_tokens], [kind, true, 4, 2]);
  });

  test(`generate (${kind})`, async () => {
    up[kind].next({ pieces: ['gen', 'erated'] });
    const whole = await client.generate({ model, prompt: `gen ${kind}`, system: 'terse', stream: false });
    assert.equal(whole.response, 'generated');
    assert.deepEqual(lastChat(kind).messages.map((m) => m.role), ['system', 'user']);
    up[kind].next({ pieces: ['a', 'b'] });
    let text = '';
    for await (const part of await client.generate({ model, prompt: `gen stream ${kind}`, stream: true })) text += part.response;
    assert.equal(text, 'ab');
  });
}

test('errors and model management', async () => {
  up.ollama.next({ status: 429, errorMessage: 'slow down' });
  await assert.rejects(client.chat({ model: 'ollama/llama3:8b', messages: [{ role: 'user', content: 'x' }], stream: false }), (err) => {
    assert.equal(err.status_code, 429);
    assert.match(err.error, /slow down/);
    return true;
  });
  for (const [method, path] of [['POST', '/api/pull'], ['DELETE', '/api/delete']]) {
    const res = await sendJson(gw, method, path, method === 'GET' ? undefined : { model: 'x' });
    assert.equal(res.status, 501, path);
    assert.equal(typeof res.body.error, 'string');
  }
});

test('tool-call arguments past the bound end a streamed answer with an error', async () => {
  const MiB = 1024 * 1024;
  const event = (delta, finish = null) =>
    `data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', created: 1, model: 'm', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
  const piece = 'x'.repeat(MiB / 2);
  const raw = await startRawUpstream((request) => {
    if (request.path === '/v1/models') return openaiModelList(['m']);
    let body = event({ tool_calls: [{ index: 0, id: 'call_1', type: 'function', function: { name: 'f', arguments: '{"a":"' } }] });
    for (let i = 0; i < 40; i += 1) body += event({ tool_calls: [{ index: 0, function: { arguments: piece } }] }); // 20 MiB
    body += event({ tool_calls: [{ index: 0, function: { arguments: '"}' } }] }) + event({}, 'tool_calls') + 'data: [DONE]\n\n';
    return `HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
  });
  try {
    await useProviders(gw, { ollama: { upstream: up.ollama }, openai: { upstream: up.openai }, big: { upstream: raw, type: 'openai' } });
    const res = await fetch(`${gw.url}/api/chat`, {
      method: 'POST',
      body: JSON.stringify({ model: 'big/m', tools: [weatherTool], messages: [{ role: 'user', content: 'huge tool call' }] }),
    });
    assert.equal(res.status, 200);
    // A failed stream ends with its error line and without a clean end.
    let text = '';
    const decoder = new TextDecoder();
    try {
      for await (const bytes of res.body) text += decoder.decode(bytes, { stream: true });
    } catch {
      // the break after the error line
    }
    const lines = text.trim().split('\n').map((l) => JSON.parse(l));
    assert.match(lines.at(-1).error ?? '', /tool calls are larger than the limit of 16 MiB/, text.slice(0, 300));
    assert.ok(lines.every((l) => !l.message?.tool_calls), 'no cut-off tool call went out');
    const entries = await waitForHistory(gw, (e) => e.some((x) => x.prompt === 'huge tool call'));
    const entry = entries.find((x) => x.prompt === 'huge tool call');
    assert.equal(entry.success, false);
    assert.match(entry.error, /tool calls are larger than the limit/);
  } finally {
    await raw.close();
  }
});

test('list and show carry the model facts an Ollama-type upstream gives', async () => {
  const { models } = await client.list();
  const llama = models.find((m) => m.name === 'ollama/llama3:8b');
  assert.deepEqual(llama.details, LLAMA_FACTS.details);
  assert.equal(llama.digest, 'sha256:0');

  const shown = await client.show({ model: 'ollama/llama3:8b' });
  assert.deepEqual(
    [shown.details, shown.model_info, shown.capabilities, shown.template, shown.parameters],
    [LLAMA_FACTS.details, LLAMA_FACTS.model_info, LLAMA_FACTS.capabilities, LLAMA_FACTS.template, LLAMA_FACTS.parameters],
  );
  assert.equal(up.ollama.requests.at(-1).body.model, 'llama3:8b', 'the upstream is asked by its own name');

  // An OpenAI-type upstream has no such facts: the listing is all there is.
  const gpt = await client.show({ model: 'openai/gpt-4o-mini' });
  assert.deepEqual(gpt.model_info, {});
  await assert.rejects(client.show({ model: 'ollama/nope' }), (err) => err.status_code === 404);
});

test('ps lists what the Ollama-type upstreams have loaded, named as the gateway lists them', async () => {
  const loaded = { name: 'llama3:8b', model: 'llama3:8b', size: 5_000_000_000, size_vram: 5_000_000_000, digest: 'sha256:0', details: LLAMA_FACTS.details, expires_at: '2024-05-01T10:05:00Z' };
  up.ollama.setRunning([loaded]);
  const { models } = await client.ps();
  assert.deepEqual(models, [{ ...loaded, name: 'ollama/llama3:8b', model: 'ollama/llama3:8b' }]);

  // Without an Ollama-type upstream nothing is loaded anywhere.
  const alone = await startGateway();
  try {
    await useProviders(alone, { openai: { upstream: up.openai } });
    assert.deepEqual(await new Ollama({ host: alone.url }).ps(), { models: [] });
  } finally {
    await alone.stop();
  }
});

test('options the translation does not know reach an Ollama-type upstream whole', async () => {
  const options = { num_ctx: 16384, temperature: 0.2, num_predict: -1, mirostat: 2, repeat_penalty: 1.1 };
  up.ollama.next({ pieces: ['ok'] });
  await client.chat({ model: 'ollama/llama3:8b', messages: [{ role: 'user', content: 'long context' }], stream: false, options, keep_alive: '10m' });
  const sent = lastChat('ollama');
  assert.deepEqual(sent.options, options);
  assert.equal(sent.keep_alive, '10m');
  // To an OpenAI-type upstream only what it knows goes.
  up.openai.next({ pieces: ['ok'] });
  await client.chat({ model: 'openai/gpt-4o-mini', messages: [{ role: 'user', content: 'long context' }], stream: false, options });
  const openai = lastChat('openai');
  assert.equal(openai.temperature, 0.2);
  assert.equal('num_ctx' in openai || 'options' in openai || 'max_tokens' in openai, false);
});

test("an upstream's refusal of the request comes back as it said it, without a provider check hint", async () => {
  // A tool result that answers no call: OpenAI refuses it.
  await assert.rejects(
    client.chat({ model: 'openai/gpt-4o-mini', messages: [{ role: 'user', content: 'x' }, { role: 'tool', content: 'stray' }], stream: false }),
    (err) => {
      assert.equal(err.status_code, 400);
      assert.match(err.error, /Missing required parameter: 'messages\[1\]\.tool_call_id'\.$/);
      return true;
    },
  );
  // A fault on the provider's side still points at the provider's test.
  for (const status of [401, 500]) {
    up.openai.next({ status, errorMessage: `upstream says ${status}.` });
    await assert.rejects(client.chat({ model: 'openai/gpt-4o-mini', messages: [{ role: 'user', content: 'x' }], stream: false }), (err) => {
      assert.match(err.error, new RegExp(`upstream says ${status}\\. Check the provider with GET /providers/openai/test\\.$`));
      return true;
    });
  }
});
