// The /v1 surface as real clients use it: the official openai package and
// LangChain's ChatOpenAI against the real gateway, with an OpenAI-type and
// an Ollama-type fake upstream behind it that check what they receive.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import OpenAI from 'openai';
import { ChatOpenAI } from '@langchain/openai';

import { startGateway } from './lib/gateway_process.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';
import { getJson, sendJson, useProviders, waitForHistory, waitForLog } from './lib/chat_client.mjs';

let gw;
let client;
const up = {};

// Every model name the client may send, one per kind of upstream.
const MODELS = [
  { kind: 'openai', model: 'openai/gpt-4o-mini' },
  { kind: 'ollama', model: 'ollama/llama3:8b' },
];

const weatherTool = {
  type: 'function',
  function: {
    name: 'weather',
    description: 'The weather in a city',
    parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
  },
};

before(async () => {
  up.ollama = await startFakeUpstream({ kind: 'ollama', models: ['llama3:8b'] });
  up.openai = await startFakeUpstream({ kind: 'openai', models: ['gpt-4o-mini'], apiKey: 'sk-upstream-secret' });
  gw = await startGateway();
  await useProviders(gw, { ollama: { upstream: up.ollama }, openai: { upstream: up.openai, apiKey: 'sk-upstream-secret' } });
  client = new OpenAI({ baseURL: `${gw.url}/v1`, apiKey: 'not-checked', maxRetries: 0, timeout: 30000 });
});

after(async () => {
  await gw?.stop();
  for (const u of Object.values(up)) await u.close();
});

const lastChat = (kind) => up[kind].chatRequests().at(-1).body;

describe('requests reach the upstream whole', () => {
  test('an OpenAI-type upstream gets the body as sent, with its own model name', async () => {
    await client.chat.completions.create({
      model: 'openai/gpt-4o-mini',
      messages: [{ role: 'user', content: 'params' }],
      temperature: 0.3,
      top_p: 0.9,
      max_tokens: 50,
      max_completion_tokens: 40,
      stop: ['END'],
      seed: 11,
      presence_penalty: 0.1,
      frequency_penalty: 0.2,
      logit_bias: { 50256: -100 },
      response_format: { type: 'json_object' },
      tools: [weatherTool],
      tool_choice: 'auto',
      parallel_tool_calls: false,
      n: 1,
      user: 'u-1',
      logprobs: true,
      top_logprobs: 2,
      reasoning_effort: 'low',
      // A field the gateway does not know yet goes along untouched.
      future_field: { nested: [1, 2] },
    });
    const body = lastChat('openai');
    assert.equal(body.model, 'gpt-4o-mini');
    assert.deepEqual(
      {
        temperature: body.temperature, top_p: body.top_p, max_tokens: body.max_tokens, max_completion_tokens: body.max_completion_tokens,
        stop: body.stop, seed: body.seed, presence_penalty: body.presence_penalty, frequency_penalty: body.frequency_penalty,
        logit_bias: body.logit_bias, response_format: body.response_format, tools: body.tools, tool_choice: body.tool_choice,
        parallel_tool_calls: body.parallel_tool_calls, n: body.n, user: body.user, logprobs: body.logprobs,
        top_logprobs: body.top_logprobs, reasoning_effort: body.reasoning_effort, future_field: body.future_field,
      },
      {
        temperature: 0.3, top_p: 0.9, max_tokens: 50, max_completion_tokens: 40, stop: ['END'], seed: 11, presence_penalty: 0.1,
        frequency_penalty: 0.2, logit_bias: { 50256: -100 }, response_format: { type: 'json_object' }, tools: [weatherTool],
        tool_choice: 'auto', parallel_tool_calls: false, n: 1, user: 'u-1', logprobs: true, top_logprobs: 2, reasoning_effort: 'low',
        future_field: { nested: [1, 2] },
      },
    );
  });

  test('an Ollama-type upstream gets the translation', async () => {
    await client.chat.completions.create({
      model: 'ollama/llama3:8b',
      messages: [
        { role: 'developer', content: 'be brief' },
        { role: 'user', content: 'translated' },
      ],
      temperature: 0.3,
      top_p: 0.9,
      max_tokens: 50,
      stop: 'END',
      seed: 11,
      response_format: { type: 'json_schema', json_schema: { name: 'x', schema: { type: 'object', properties: { a: { type: 'number' } } } } },
      tools: [weatherTool],
    });
    const body = lastChat('ollama');
    assert.equal(body.model, 'llama3:8b');
    assert.deepEqual(body.messages, [
      { role: 'system', content: 'be brief' },
      { role: 'user', content: 'translated' },
    ]);
    assert.deepEqual(body.options, { temperature: 0.3, top_p: 0.9, seed: 11, stop: ['END'], num_predict: 50 });
    assert.deepEqual(body.format, { type: 'object', properties: { a: { type: 'number' } } });
    assert.deepEqual(body.tools, [weatherTool]);
  });

  test('a tool_choice an Ollama model cannot follow is approximated, and the log says so', async () => {
    const otherTool = { type: 'function', function: { name: 'clock', parameters: { type: 'object', properties: {} } } };
    const cases = [
      { tool_choice: 'required', offered: [weatherTool, otherTool], note: /"required" offered the tools/ },
      { tool_choice: { type: 'function', function: { name: 'clock' } }, offered: [otherTool], note: /offered only clock/ },
    ];
    for (const c of cases) {
      up.ollama.next({ pieces: ['fine'] });
      const done = await client.chat.completions.create({
        model: 'ollama/llama3:8b',
        messages: [{ role: 'user', content: 'use a tool' }],
        tools: [weatherTool, otherTool],
        tool_choice: c.tool_choice,
      });
      assert.equal(done.choices[0].message.content, 'fine');
      assert.deepEqual(lastChat('ollama').tools, c.offered);
      await waitForLog(gw, 'api', [new RegExp(`v1 to ollama/llama3:8b: tool_choice ${c.note.source}.*cannot be made to call`)]);
    }
  });

  test('what cannot be translated or has the wrong type is a 400 naming the field', async () => {
    const cases = [
      { model: 'ollama/llama3:8b', extra: { n: 2 }, param: 'n' },
      { model: 'ollama/llama3:8b', extra: { tool_choice: { type: 'custom', custom: { name: 'x' } } }, param: 'tool_choice' },
      { model: 'openai/gpt-4o-mini', extra: { temperature: 'hot' }, param: 'temperature' },
      { model: 'openai/gpt-4o-mini', extra: { n: -5 }, param: 'n' },
    ];
    for (const c of cases) {
      const before = up.openai.chatRequests().length + up.ollama.chatRequests().length;
      await assert.rejects(
        client.chat.completions.create({ model: c.model, messages: [{ role: 'user', content: 'x' }], ...c.extra }),
        (err) => err instanceof OpenAI.BadRequestError && err.param === c.param && err.message.includes(c.param),
        JSON.stringify(c),
      );
      assert.equal(up.openai.chatRequests().length + up.ollama.chatRequests().length, before, 'nothing went upstream');
    }
  });

  test('stream_options.include_usage of the wrong type is a 400 naming it, for every target, whole or streamed', async () => {
    for (const { model } of MODELS) {
      for (const stream of [true, false]) {
        for (const value of [null, 0, 'yes', [], {}]) {
          const res = await sendJson(gw, 'POST', '/v1/chat/completions', {
            model,
            stream,
            stream_options: { include_usage: value },
            messages: [{ role: 'user', content: 'x' }],
          });
          const what = `${model} stream ${stream} include_usage ${JSON.stringify(value)}`;
          assert.equal(res.status, 400, `${what}: ${res.text}`);
          assert.equal(res.body.error.param, 'stream_options.include_usage', what);
          assert.match(res.body.error.message, /stream_options\.include_usage.*a boolean/, what);
        }
      }
    }
  });
});

describe('answers', () => {
  for (const { kind, model } of MODELS) {
    test(`a tool-call round trip, whole and streamed (${kind})`, async () => {
      const messages = [{ role: 'user', content: `weather in Oslo? ${kind}` }];
      up[kind].next({ pieces: [], toolCalls: [{ name: 'weather', arguments: { city: 'Oslo' } }] });
      const whole = await client.chat.completions.create({ model, messages, tools: [weatherTool] });
      const choice = whole.choices[0];
      assert.equal(choice.finish_reason, 'tool_calls');
      assert.equal(choice.message.tool_calls.length, 1);
      const call = choice.message.tool_calls[0];
      assert.equal(call.type, 'function');
      assert.equal(call.function.name, 'weather');
      assert.deepEqual(JSON.parse(call.function.arguments), { city: 'Oslo' });
      assert.match(call.id, /\S/);

      up[kind].next({ pieces: [], toolCalls: [{ name: 'weather', arguments: { city: 'Oslo' } }, { name: 'weather', arguments: { city: 'Rome' } }] });
      const stream = await client.chat.completions.create({ model, messages, tools: [weatherTool], stream: true });
      const calls = [];
      let finish = null;
      for await (const chunk of stream) {
        for (const d of chunk.choices[0]?.delta?.tool_calls ?? []) {
          calls[d.index] ??= { id: '', name: '', arguments: '' };
          calls[d.index].id += d.id ?? '';
          calls[d.index].name += d.function?.name ?? '';
          calls[d.index].arguments += d.function?.arguments ?? '';
        }
        finish = chunk.choices[0]?.finish_reason ?? finish;
      }
      assert.equal(finish, 'tool_calls');
      assert.deepEqual(calls.map((c) => [c.name, JSON.parse(c.arguments)]), [['weather', { city: 'Oslo' }], ['weather', { city: 'Rome' }]]);

      // The answer to the call goes back with the call in the history.
      await client.chat.completions.create({
        model,
        tools: [weatherTool],
        messages: [...messages, choice.message, { role: 'tool', tool_call_id: call.id, content: 'rain' }],
      });
      const sent = lastChat(kind).messages;
      if (kind === 'openai') {
        assert.deepEqual(sent[1].tool_calls, choice.message.tool_calls);
        assert.equal(sent[2].tool_call_id, call.id);
      } else {
        assert.deepEqual(sent[1].tool_calls, [{ function: { name: 'weather', arguments: { city: 'Oslo' } } }]);
        assert.deepEqual(sent[2], { role: 'tool', content: 'rain', tool_name: 'weather' });
      }
    });

    test(`usage, the length finish and include_usage (${kind})`, async () => {
      up[kind].next({ pieces: ['cut'], finishReason: 'length', usage: { prompt: 12, completion: 5 } });
      const whole = await client.chat.completions.create({ model, messages: [{ role: 'user', content: `usage whole ${kind}` }] });
      assert.equal(whole.choices[0].finish_reason, 'length');
      assert.deepEqual(whole.usage, { prompt_tokens: 12, completion_tokens: 5, total_tokens: 17 });
      assert.equal(whole.model, model, 'the model is a name the client can send back');

      up[kind].next({ pieces: ['a', 'b'], usage: { prompt: 9, completion: 2 } });
      const asked = await client.chat.completions.create({
        model, stream: true, stream_options: { include_usage: true }, messages: [{ role: 'user', content: `usage stream ${kind}` }],
      });
      const chunks = [];
      for await (const chunk of asked) chunks.push(chunk);
      assert.deepEqual(chunks.at(-1).usage, { prompt_tokens: 9, completion_tokens: 2, total_tokens: 11 });
      assert.deepEqual(chunks.at(-1).choices, []);
      if (kind === 'openai') assert.equal(lastChat('openai').stream_options.include_usage, true);

      up[kind].next({ pieces: ['a'], usage: { prompt: 4, completion: 1 } });
      const unasked = await client.chat.completions.create({ model, stream: true, messages: [{ role: 'user', content: `usage quiet ${kind}` }] });
      const quiet = [];
      for await (const chunk of unasked) quiet.push(chunk);
      assert.ok(quiet.every((c) => c.choices.length === 1 && !c.usage), 'no usage chunk for a client that did not ask');
      // The gateway asked for it all the same, so the chat is counted.
      if (kind === 'openai') assert.equal(lastChat('openai').stream_options.include_usage, true);

      const entries = await waitForHistory(gw, (e) => e.filter((x) => x.prompt.startsWith('usage') && x.prompt.endsWith(kind)).length === 3);
      const byPrompt = Object.fromEntries(entries.map((x) => [x.prompt, [x.prompt_tokens, x.completion_tokens]]));
      assert.deepEqual(byPrompt[`usage whole ${kind}`], [12, 5]);
      assert.deepEqual(byPrompt[`usage stream ${kind}`], [9, 2]);
      assert.deepEqual(byPrompt[`usage quiet ${kind}`], [4, 1]);
    });
  }

  test('fields of the answer are relayed: system_fingerprint and logprobs', async () => {
    const whole = await client.chat.completions.create({ model: 'openai/gpt-4o-mini', messages: [{ role: 'user', content: 'fp' }] });
    assert.equal(whole.system_fingerprint, 'fp_fake');
    assert.ok('logprobs' in whole.choices[0]);
  });

  // Names spelled with escapes cannot be matched in the text, so the answer
  // is built anew from its value: the gateway's id and model still win.
  test('an answer with escaped member names is relayed with the gateway\'s own id and model', async () => {
    up.openai.next({
      wholeText:
        '{"\\u0069d":"up-1","object":"chat.completion","created":1,"model":"gpt-4o-mini","x_extra":[1,{"a":null}],' +
        '"choices":[{"index":0,"message":{"role":"assistant","content":"esc\\u00e9"},"finish_reason":"stop"}],' +
        '"usage":{"prompt_tokens":2,"completion_tokens":1,"total_tokens":3}}',
    });
    const whole = await client.chat.completions.create({ model: 'openai/gpt-4o-mini', messages: [{ role: 'user', content: 'escaped' }] });
    assert.match(whole.id, /^chatcmpl-/);
    assert.notEqual(whole.id, 'up-1');
    assert.equal(whole.model, 'openai/gpt-4o-mini');
    assert.equal(whole.choices[0].message.content, 'esc\u00e9');
    assert.deepEqual(whole.x_extra, [1, { a: null }]);
    assert.deepEqual(whole.usage, { prompt_tokens: 2, completion_tokens: 1, total_tokens: 3 });
  });

  test('statistics add up the tokens', async () => {
    const { body } = await getJson(gw, '/dashboard');
    const stats = body.stats ?? body;
    assert.equal(typeof stats.total_prompt_tokens, 'number');
    assert.ok(stats.total_prompt_tokens >= 12 + 9 + 4);
    assert.ok(stats.total_completion_tokens >= 5 + 2 + 1);
  });
});

describe('errors', () => {
  test('upstream errors keep their status and raise the matching exception', async () => {
    const cases = [
      { status: 400, cls: OpenAI.BadRequestError },
      { status: 401, cls: OpenAI.AuthenticationError },
      { status: 403, cls: OpenAI.PermissionDeniedError },
      { status: 404, cls: OpenAI.NotFoundError },
      { status: 409, cls: OpenAI.ConflictError },
      { status: 422, cls: OpenAI.UnprocessableEntityError },
      { status: 429, cls: OpenAI.RateLimitError, retryAfter: 7 },
      { status: 500, cls: OpenAI.InternalServerError, expect: 502 },
      { status: 503, cls: OpenAI.InternalServerError, expect: 502 },
    ];
    for (const { kind, model } of MODELS) {
      for (const c of cases) {
        up[kind].next({ status: c.status, errorMessage: `fake says ${c.status}`, retryAfter: c.retryAfter });
        await assert.rejects(
          client.chat.completions.create({ model, messages: [{ role: 'user', content: 'err' }] }),
          (err) => {
            assert.ok(err instanceof c.cls, `${kind} ${c.status}: ${err.constructor.name}`);
            assert.equal(err.status, c.expect ?? c.status);
            assert.match(err.message, new RegExp(`fake says ${c.status}`));
            assert.match(err.message, new RegExp(kind), 'the message names the provider');
            assert.doesNotMatch(err.message, /sk-upstream-secret/);
            if (c.retryAfter) assert.equal(err.headers['retry-after'], String(c.retryAfter));
            return true;
          },
        );
      }
    }
  });

  test('an unknown model is a 404 model_not_found, also for GET /v1/models/{id}', async () => {
    await assert.rejects(
      client.chat.completions.create({ model: 'no-such-model', messages: [{ role: 'user', content: 'x' }] }),
      (err) => err instanceof OpenAI.NotFoundError && err.code === 'model_not_found',
    );
    await assert.rejects(client.models.retrieve('no-such-model'), (err) => err instanceof OpenAI.NotFoundError && err.code === 'model_not_found');
    const model = await client.models.retrieve('openai/gpt-4o-mini');
    assert.deepEqual([model.id, model.object, model.owned_by], ['openai/gpt-4o-mini', 'model', 'openai']);
  });

  test('every /v1 refusal is in the OpenAI error shape', async () => {
    for (const [method, path, status] of [
      ['GET', '/v1/nothing-here', 404],
      ['DELETE', '/v1/chat/completions', 405],
      ['POST', '/v1/chat/completions', 400],
    ]) {
      const res = await sendJson(gw, method, path, method === 'POST' ? { model: 'auto' } : undefined);
      assert.equal(res.status, status, path);
      assert.deepEqual(Object.keys(res.body.error).sort(), ['code', 'message', 'param', 'type'], `${method} ${path}: ${res.text}`);
    }
  });

  test('a named provider/model is pinned: when it fails, no other model answers', async () => {
    const before = up.ollama.chatRequests().length;
    up.openai.next({ status: 503, errorMessage: 'down for maintenance' });
    await assert.rejects(
      client.chat.completions.create({ model: 'openai/gpt-4o-mini', messages: [{ role: 'user', content: 'pinned' }] }),
      (err) => err.status === 502 && /down for maintenance/.test(err.message),
    );
    assert.equal(up.ollama.chatRequests().length, before, 'the other provider was not asked');
    const entries = await waitForHistory(gw, (e) => e.some((x) => x.prompt === 'pinned'));
    const entry = entries.find((x) => x.prompt === 'pinned');
    assert.deepEqual([entry.provider, entry.model, entry.success], ['openai', 'gpt-4o-mini', false]);
  });
});

describe('LangChain ChatOpenAI', () => {
  const chat = (model, options = {}) =>
    new ChatOpenAI({ model, apiKey: 'not-checked', configuration: { baseURL: `${gw.url}/v1` }, maxRetries: 0, ...options });

  for (const { kind, model } of MODELS) {
    test(`parameters, tools and structured output (${kind})`, async () => {
      up[kind].next({ pieces: ['Hi ', 'there'] });
      const reply = await chat(model, { temperature: 0.25, maxTokens: 33 }).invoke('langchain hello');
      assert.equal(reply.content, 'Hi there');
      const sent = lastChat(kind);
      if (kind === 'openai') assert.deepEqual([sent.temperature, sent.max_tokens ?? sent.max_completion_tokens], [0.25, 33]);
      else assert.deepEqual([sent.options.temperature, sent.options.num_predict], [0.25, 33]);

      up[kind].next({ pieces: [], toolCalls: [{ name: 'weather', arguments: { city: 'Oslo' } }] });
      const withTools = chat(model).bindTools([weatherTool]);
      const called = await withTools.invoke('weather in Oslo?');
      assert.deepEqual(called.tool_calls.map((c) => [c.name, c.args]), [['weather', { city: 'Oslo' }]]);

      up[kind].next({ pieces: ['{"answer": 42}'] });
      const structured = chat(model).withStructuredOutput(
        { type: 'object', properties: { answer: { type: 'number' } }, required: ['answer'], title: 'Answer' },
        { method: 'jsonSchema' },
      );
      assert.deepEqual(await structured.invoke('the answer?'), { answer: 42 });
      if (kind === 'ollama') assert.equal(lastChat('ollama').format.properties.answer.type, 'number');
      else assert.equal(lastChat('openai').response_format.type, 'json_schema');
    });
  }
});
