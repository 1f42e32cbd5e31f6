// The official @anthropic-ai/sdk, pointed at the gateway, as any
// application would use it: chats to OpenAI-, Ollama- and Anthropic-type
// upstreams through /v1/messages.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import Anthropic from '@anthropic-ai/sdk';

import { withTimeout } from '../../tests/lib/wait.mjs';
import { startGateway } from './lib/gateway_process.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';
import { useProviders, waitForHistory } from './lib/chat_client.mjs';

let gw;
let client;
const up = {};

before(async () => {
  up.ollama = await startFakeUpstream({ kind: 'ollama', models: ['llama3:8b'] });
  up.openai = await startFakeUpstream({ kind: 'openai', models: ['gpt-4o-mini'], apiKey: 'sk-upstream' });
  up.anthropic = await startFakeUpstream({ kind: 'anthropic', apiKey: 'sk-ant-upstream' });
  gw = await startGateway();
  await useProviders(gw, {
    ollama: { upstream: up.ollama },
    openai: { upstream: up.openai, apiKey: 'sk-upstream' },
    claude: { upstream: up.anthropic, apiKey: 'sk-ant-upstream', type: 'anthropic' },
  });
  client = new Anthropic({ baseURL: gw.url, apiKey: 'not-checked', maxRetries: 0, timeout: 30000 });
});

after(async () => {
  await gw?.stop();
  for (const u of Object.values(up)) await u.close();
});

test('messages.create answers a message, model as named', async () => {
  const message = await client.messages.create({
    model: 'ollama/llama3:8b',
    max_tokens: 100,
    system: 'Be brief.',
    messages: [{ role: 'user', content: 'anthropic sdk hello' }],
  });
  assert.match(message.id, /^msg_/);
  assert.equal(message.type, 'message');
  assert.equal(message.role, 'assistant');
  assert.equal(message.model, 'ollama/llama3:8b');
  assert.deepEqual(message.content, [{ type: 'text', text: 'Hello, world' }]);
  assert.equal(message.stop_reason, 'end_turn');
  assert.equal(message.usage.input_tokens, 7);
  assert.equal(message.usage.output_tokens, 3);
  assert.deepEqual(up.ollama.chatRequests().at(-1).body.messages, [
    { role: 'system', content: 'Be brief.' },
    { role: 'user', content: 'anthropic sdk hello' },
  ]);
  const entries = await waitForHistory(gw, (e) => e.some((x) => x.prompt === 'anthropic sdk hello'));
  assert.ok(entries.find((x) => x.prompt === 'anthropic sdk hello').success);
});

test('a stream, reassembled by the SDK, with the query string Claude Code sends', async () => {
  up.openai.next({ pieces: ['str', 'eamed ', '\u00fc'] });
  const events = [];
  const stream = client.messages.stream(
    { model: 'openai/gpt-4o-mini', max_tokens: 100, messages: [{ role: 'user', content: 'anthropic sdk stream' }] },
    { query: { beta: 'true' } },
  );
  stream.on('streamEvent', (event) => events.push(event.type));
  const message = await stream.finalMessage();
  assert.deepEqual(message.content, [{ type: 'text', text: 'streamed \u00fc' }]);
  assert.equal(message.stop_reason, 'end_turn');
  assert.equal(message.usage.output_tokens, 3);
  assert.equal(events[0], 'message_start');
  assert.equal(events.at(-1), 'message_stop');
  assert.ok(events.includes('content_block_start') && events.includes('message_delta'));
});

test('a tool round trip: the call comes back as tool_use, its result goes up as a tool message', async () => {
  const tools = [{ name: 'read_file', description: 'Reads a file', input_schema: { type: 'object', properties: { path: { type: 'string' } } } }];
  up.openai.next({ pieces: [], toolCalls: [{ name: 'read_file', arguments: { path: 'notes.txt' } }] });
  const first = await client.messages.stream({
    model: 'openai/gpt-4o-mini',
    max_tokens: 100,
    tools,
    messages: [{ role: 'user', content: 'read my notes' }],
  }).finalMessage();
  assert.equal(first.stop_reason, 'tool_use');
  const call = first.content.find((b) => b.type === 'tool_use');
  assert.equal(call.name, 'read_file');
  assert.deepEqual(call.input, { path: 'notes.txt' });
  assert.deepEqual(up.openai.chatRequests().at(-1).body.tools, [
    { type: 'function', function: { name: 'read_file', description: 'Reads a file', parameters: tools[0].input_schema } },
  ]);

  up.openai.next({ pieces: ['The notes say hi.'] });
  const second = await client.messages.create({
    model: 'openai/gpt-4o-mini',
    max_tokens: 100,
    tools,
    messages: [
      { role: 'user', content: 'read my notes' },
      { role: 'assistant', content: first.content },
      { role: 'user', content: [{ type: 'tool_result', tool_use_id: call.id, content: 'hi' }, { type: 'text', text: 'summarise' }] },
    ],
  });
  assert.deepEqual(second.content, [{ type: 'text', text: 'The notes say hi.' }]);
  const sent = up.openai.chatRequests().at(-1).body.messages;
  assert.deepEqual(sent.slice(1), [
    { role: 'assistant', content: '', tool_calls: [{ id: call.id, type: 'function', function: { name: 'read_file', arguments: '{"path":"notes.txt"}' } }] },
    { role: 'tool', tool_call_id: call.id, content: 'hi' },
    { role: 'user', content: 'summarise' },
  ]);
});

test('Anthropic to Anthropic: the body goes through whole, thinking signatures and betas included', async () => {
  up.anthropic.next({ thinking: 'Let me see.', pieces: ['Native ', 'answer'] });
  const history = [
    { role: 'user', content: 'first' },
    { role: 'assistant', content: [{ type: 'thinking', thinking: 'Earlier.', signature: 'sig-1' }, { type: 'text', text: 'ok' }] },
    { role: 'user', content: [{ type: 'text', text: 'native turn', cache_control: { type: 'ephemeral' } }] },
  ];
  const stream = client.messages.stream(
    { model: 'claude/claude-sonnet-4-5', max_tokens: 2000, thinking: { type: 'enabled', budget_tokens: 1024 }, messages: history },
    { headers: { 'anthropic-beta': 'interleaved-thinking-2025-05-14' } },
  );
  const message = await stream.finalMessage();
  assert.deepEqual(message.content, [
    { type: 'thinking', thinking: 'Let me see.', signature: 'c2lnbmF0dXJl' },
    { type: 'text', text: 'Native answer' },
  ]);
  const sent = up.anthropic.chatRequests().at(-1);
  assert.equal(sent.headers['x-api-key'], 'sk-ant-upstream');
  assert.equal(sent.headers['anthropic-version'], '2023-06-01');
  assert.equal(sent.headers['anthropic-beta'], 'interleaved-thinking-2025-05-14');
  assert.equal(sent.body.model, 'claude-sonnet-4-5');
  assert.deepEqual(sent.body.messages, history);
  assert.deepEqual(sent.body.thinking, { type: 'enabled', budget_tokens: 1024 });
});

test('OpenAI clients reach an Anthropic provider too, with the default max_tokens', async () => {
  up.anthropic.next({ pieces: ['from claude'] });
  const res = await fetch(`${gw.url}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ model: 'claude/claude-haiku-4-5', messages: [{ role: 'system', content: 'sys' }, { role: 'user', content: 'hi claude' }] }),
  });
  assert.equal(res.status, 200);
  const completion = await res.json();
  assert.equal(completion.choices[0].message.content, 'from claude');
  const sent = up.anthropic.chatRequests().at(-1).body;
  assert.equal(sent.max_tokens, 4096);
  assert.equal(sent.system, 'sys');
  assert.deepEqual(sent.messages, [{ role: 'user', content: [{ type: 'text', text: 'hi claude' }] }]);
});

test('what only Anthropic can run is refused elsewhere, naming it', async () => {
  await assert.rejects(
    client.messages.create({
      model: 'openai/gpt-4o-mini',
      max_tokens: 100,
      tools: [{ type: 'web_search_20250305', name: 'web_search' }],
      messages: [{ role: 'user', content: 'search' }],
    }),
    (err) => err instanceof Anthropic.BadRequestError && /web_search_20250305/.test(err.message),
  );
});

test('countTokens estimates the input', async () => {
  const counted = await client.messages.countTokens({
    model: 'openai/gpt-4o-mini',
    messages: [{ role: 'user', content: 'count these few words please' }],
  });
  assert.ok(counted.input_tokens > 0 && counted.input_tokens < 50, `${counted.input_tokens}`);
});

test('models.list in Anthropic shape', async () => {
  const ids = [];
  for await (const model of client.models.list()) {
    assert.equal(model.type, 'model');
    ids.push(model.id);
  }
  assert.deepEqual(ids, ['auto', 'ollama/llama3:8b', 'openai/gpt-4o-mini', 'claude/claude-sonnet-4-5', 'claude/claude-haiku-4-5']);
  const one = await client.models.retrieve('openai/gpt-4o-mini');
  assert.equal(one.id, 'openai/gpt-4o-mini');
});

test('each error status raises the SDK own class', async () => {
  const rows = [
    [400, Anthropic.BadRequestError, 'invalid_request_error'],
    [401, Anthropic.AuthenticationError, 'authentication_error'],
    [403, Anthropic.PermissionDeniedError, 'permission_error'],
    [404, Anthropic.NotFoundError, 'not_found_error'],
    [429, Anthropic.RateLimitError, 'rate_limit_error'],
    [500, Anthropic.InternalServerError, 'api_error'],
    [529, Anthropic.InternalServerError, 'overloaded_error'],
    [503, Anthropic.InternalServerError, 'overloaded_error'],
  ];
  for (const [status, Class, type] of rows) {
    up.openai.next({ status, errorMessage: `upstream says ${status}`, retryAfter: status === 429 ? 7 : null });
    await assert.rejects(
      client.messages.create({ model: 'openai/gpt-4o-mini', max_tokens: 10, messages: [{ role: 'user', content: 'x' }] }),
      (err) => {
        assert.ok(err instanceof Class, `${status}: ${err.constructor.name}`);
        assert.equal(err.error?.error?.type, type, `${status}`);
        if (status === 429) assert.equal(err.headers.get('retry-after'), '7');
        if (status === 529 || status === 503) assert.equal(err.status, status);
        return true;
      },
    );
  }
  await assert.rejects(
    client.messages.create({ model: 'no-such-model', max_tokens: 10, messages: [{ role: 'user', content: 'x' }] }),
    Anthropic.NotFoundError,
  );
});

test('model aliases: first match wins, on every surface, validated', async () => {
  const settings = async (body) =>
    fetch(`${gw.url}/api-settings`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const refused = await settings({ model_aliases: [{ pattern: 'claude-*', target: 'gpt-local' }, { pattern: 'gpt-*', target: 'ollama/llama3:8b' }] });
  assert.equal(refused.status, 400);
  assert.match((await refused.json()).error, /alias onto an alias/);
  const saved = await settings({
    model_aliases: [
      { pattern: 'claude-haiku-*', target: 'openai/gpt-4o-mini' },
      { pattern: 'claude-*', target: 'ollama/llama3:8b' },
      { pattern: 'text-embedding-*', target: 'ollama/llama3:8b' },
    ],
  });
  assert.equal(saved.status, 200);
  try {
    const before = { ollama: up.ollama.chatRequests().length, openai: up.openai.chatRequests().length };
    const message = await client.messages.create({ model: 'claude-sonnet-4-5', max_tokens: 10, messages: [{ role: 'user', content: 'alias one' }] });
    assert.equal(message.model, 'claude-sonnet-4-5');
    await client.messages.create({ model: 'claude-haiku-4-5', max_tokens: 10, messages: [{ role: 'user', content: 'alias two' }] });
    const chat = await fetch(`${gw.url}/v1/chat/completions`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ model: 'claude-opus-4-1', messages: [{ role: 'user', content: 'alias three' }] }),
    });
    assert.equal(chat.status, 200);
    const ollamaChat = await fetch(`${gw.url}/api/chat`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ model: 'claude-x', stream: false, messages: [{ role: 'user', content: 'alias four' }] }),
    });
    assert.equal(ollamaChat.status, 200);
    const embed = await fetch(`${gw.url}/v1/embeddings`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ model: 'text-embedding-3-small', input: 'alias five' }),
    });
    assert.equal(embed.status, 200);
    const ollamaPrompts = up.ollama.chatRequests().slice(before.ollama).map((r) => r.body.messages.at(-1).content);
    assert.deepEqual(ollamaPrompts, ['alias one', 'alias three', 'alias four']);
    assert.deepEqual(up.openai.chatRequests().slice(before.openai).map((r) => r.body.messages.at(-1).content), ['alias two']);
    assert.equal(up.ollama.requests.at(-1).path, '/api/embed');
  } finally {
    assert.equal((await settings({ model_aliases: [] })).status, 200);
  }
});

test('a stream whose upstream falls silent hears pings, then ends whole', async () => {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  up.openai.next({ pieces: ['before the pause'], holdBeforeEnd: held });
  const res = await fetch(`${gw.url}/v1/messages`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'anthropic-version': '2023-06-01' },
    body: JSON.stringify({ model: 'openai/gpt-4o-mini', max_tokens: 10, stream: true, messages: [{ role: 'user', content: 'pause' }] }),
  });
  assert.equal(res.status, 200);
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let text = '';
  // The ping is due ten seconds into the silence; the bound leaves room.
  const pinged = (async () => {
    while (!text.includes('event: ping')) {
      const { value, done } = await reader.read();
      if (done) throw new Error(`the stream ended without a ping: ${text}`);
      text += decoder.decode(value, { stream: true });
    }
  })();
  await withTimeout(pinged, 25000, 'a ping while the upstream is silent');
  release();
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    text += decoder.decode(value, { stream: true });
  }
  const events = [...text.matchAll(/^event: (\w+)$/gm)].map((m) => m[1]);
  assert.deepEqual(events.filter((e) => e !== 'ping'), [
    'message_start',
    'content_block_start',
    'content_block_delta',
    'content_block_stop',
    'message_delta',
    'message_stop',
  ]);
  assert.ok(events.indexOf('ping') > events.indexOf('content_block_delta'));
});
