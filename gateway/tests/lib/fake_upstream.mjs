// Fake AI providers on loopback that speak the real wire formats: Ollama
// (/api/tags, /api/chat with an NDJSON stream), OpenAI
// (/v1/models, /v1/chat/completions with server-sent events), each with its
// embeddings call (/api/embed, /v1/embeddings), and Anthropic (/v1/models in
// pages, /v1/messages with its event stream).
//
// An Ollama upstream can also hold model facts (`facts`: name -> what
// /api/show answers, whose `details` /api/tags lists too) and running
// models (/api/ps). An OpenAI upstream given `checksToolCalls` refuses tool
// results that do not answer a preceding call by its id, as OpenAI does.
//
// Each upstream records every request and can be told how to answer the
// next chats: stream pieces, split the wire into raw byte pieces
// (so that a UTF-8 character arrives in two halves), answer an HTTP error,
// break off mid-stream, or hang. It also notices when a client goes away.

import http from 'node:http';
import net from 'node:net';

import { withTimeout } from '../../../tests/lib/wait.mjs';

// Default chat behaviour; `next(...)` queues one-shot behaviours ahead of it.
const DEFAULT_BEHAVIOUR = {
  pieces: ['Hello', ', ', 'world'], // content pieces, one event/line each; or (requestBody) => pieces
  splitBytes: 0, // >0: write the wire in raw pieces of this many bytes
  status: 200, // an error status answers with a JSON error body instead
  errorMessage: 'upstream failure',
  breakAfter: -1, // >=0: close the connection after this many pieces, mid-body
  hang: false, // accept the request and never answer
  errorEvent: false, // openai: end with an error event instead of [DONE]
  holdBeforeEnd: null, // a promise awaited before the end marker
  toolCalls: null, // [{ name, arguments: {...} }] or (requestBody) => that: answer with these tool calls instead of stopping
  thinking: null, // anthropic: a thinking block (with a signature) ahead of the text
  finishReason: 'stop', // 'length' to say the answer was cut off
  usage: { prompt: 7, completion: 3 }, // token counts reported; null for none
  retryAfter: null, // with an error status: the Retry-After header sent
  wholeText: null, // openai, not streamed: answer with exactly this text
};

export async function startFakeUpstream({
  kind = 'ollama',
  models,
  apiKey = null,
  behaviour = {},
  facts = {},
  running = [],
  checksToolCalls = false,
} = {}) {
  if (kind !== 'ollama' && kind !== 'openai' && kind !== 'anthropic') throw new Error(`unknown kind ${kind}`);
  const state = {
    kind,
    requests: [],
    disconnects: 0,
    queue: [],
    behaviour: { ...DEFAULT_BEHAVIOUR, ...behaviour },
    models:
      models ??
      (kind === 'ollama' ? ['llama3:8b', 'qwen2:1.5b'] : kind === 'anthropic' ? ['claude-sonnet-4-5', 'claude-haiku-4-5'] : ['gpt-4o-mini', 'gpt-4o']),
    listStatus: 200,
    apiKey, // when set, requests without "Authorization: Bearer <apiKey>" get 401
    waiters: [],
    sockets: new Set(),
    facts,
    running,
    checksToolCalls,
  };

  const server = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks).toString('utf8');
    let body = null;
    try {
      body = raw ? JSON.parse(raw) : null;
    } catch {
      body = raw;
    }
    const record = { method: req.method, path: req.url, headers: req.headers, body };
    state.requests.push(record);
    try {
      await answer(state, req, res, record);
    } catch {
      res.destroy();
    }
  });
  server.keepAliveTimeout = 5000;
  server.on('connection', (socket) => {
    state.sockets.add(socket);
    socket.on('close', () => state.sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  const origin = `http://127.0.0.1:${port}`;

  return {
    kind,
    port,
    origin,
    // What a provider's base_url should be set to.
    baseUrl: kind === 'ollama' ? origin : `${origin}/v1`,
    get requests() {
      return state.requests;
    },
    chatRequests() {
      return state.requests.filter((r) => {
        const path = r.path.split('?')[0];
        return path.endsWith('/chat') || path.endsWith('/chat/completions') || path.endsWith('/messages');
      });
    },
    get disconnects() {
      return state.disconnects;
    },
    setModels(names) {
      state.models = names;
    },
    setApiKey(key) {
      state.apiKey = key;
    },
    setListStatus(status) {
      state.listStatus = status;
    },
    setRunning(list) {
      state.running = list;
    },
    setBehaviour(b) {
      state.behaviour = { ...DEFAULT_BEHAVIOUR, ...b };
    },
    next(b) {
      state.queue.push({ ...DEFAULT_BEHAVIOUR, ...b });
    },
    // Resolves once more than `after` clients have gone away in the middle
    // of an answer, with their number.
    waitForDisconnect(after = 0, timeoutMs = 10000) {
      const seen = new Promise((resolve) => {
        const check = () => state.disconnects > after && (resolve(state.disconnects), true);
        if (!check()) state.waiters.push(check);
      });
      return withTimeout(seen, timeoutMs, `a client going away mid-answer (${after} had before)`);
    },
    async close() {
      for (const s of state.sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// A loopback port with nothing listening on it: connections are refused.
export async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function answer(state, req, res, record) {
  const path = record.path.split('?')[0];
  const { kind } = state;
  // Like some real servers, the refusal echoes what it was sent.
  if (state.apiKey !== null && !authorised(state, req)) {
    return sendError(res, kind, 401, `invalid api key: ${req.headers.authorization ?? 'none'}`);
  }
  if (kind === 'ollama' && req.method === 'GET' && path === '/api/tags') return listModels(state, res);
  if (kind === 'openai' && req.method === 'GET' && path === '/v1/models') return listModels(state, res);
  if (kind === 'ollama' && req.method === 'POST' && path === '/api/chat') return chat(state, req, res, record);
  if (kind === 'openai' && req.method === 'POST' && path === '/v1/chat/completions') return chat(state, req, res, record);
  if (kind === 'anthropic' && req.method === 'GET' && path === '/v1/models') return listModels(state, res, record);
  if (kind === 'anthropic' && req.method === 'POST' && path === '/v1/messages') return chat(state, req, res, record);
  if (kind === 'ollama' && req.method === 'POST' && path === '/api/embed') return embed(state, res, record);
  if (kind === 'ollama' && req.method === 'POST' && path === '/api/show') return showModel(state, res, record);
  if (kind === 'ollama' && req.method === 'GET' && path === '/api/ps') return sendJson(res, 200, { models: state.running });
  if (kind === 'openai' && req.method === 'POST' && path === '/v1/embeddings') return embed(state, res, record);
  return sendError(res, kind, 404, `no route ${req.method} ${path}`);
}

function authorised(state, req) {
  if (state.kind === 'anthropic') return req.headers['x-api-key'] === state.apiKey && req.headers['anthropic-version'] === '2023-06-01';
  return req.headers.authorization === `Bearer ${state.apiKey}`;
}

function sendJson(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function sendError(res, kind, status, message, headers = {}) {
  const body =
    kind === 'ollama'
      ? { error: message }
      : kind === 'anthropic'
        ? { type: 'error', error: { type: 'fake_error', message } }
        : { error: { message, type: 'fake_error', code: status } };
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

// The vector a fake embedding model gives a text: the same text always
// gets the same numbers, so a test can check what reaches the client.
export function fakeVector(text, dimensions = 4) {
  const v = [];
  for (let i = 0; i < dimensions; i += 1) v.push(((text.length * (i + 1)) % 17) / 16 - 0.5 + i / 1024);
  return v;
}

function embed(state, res, record) {
  // A queued behaviour with an error status answers this call instead.
  if (state.queue.length && state.queue[0].status && state.queue[0].status !== 200) {
    const b = state.queue.shift();
    return sendError(res, state.kind, b.status, b.errorMessage, b.retryAfter ? { 'Retry-After': String(b.retryAfter) } : {});
  }
  const input = record.body?.input;
  const texts = Array.isArray(input) ? input : [input];
  const dimensions = record.body?.dimensions ?? 4;
  if (state.kind === 'ollama') {
    return sendJson(res, 200, {
      model: record.body?.model,
      embeddings: texts.map((t) => fakeVector(String(t), dimensions)),
      prompt_eval_count: texts.length * 2,
    });
  }
  return sendJson(res, 200, {
    object: 'list',
    model: record.body?.model,
    data: texts.map((t, index) => ({ object: 'embedding', index, embedding: fakeVector(String(t), dimensions) })),
    usage: { prompt_tokens: texts.length * 2, total_tokens: texts.length * 2 },
  });
}

function listModels(state, res, record) {
  if (state.listStatus !== 200) return sendError(res, state.kind, state.listStatus, `list failed with ${state.listStatus}`);
  if (state.kind === 'anthropic') {
    // Pages as Anthropic gives them: `limit` models after `after_id`.
    const query = new URLSearchParams(record.path.split('?')[1] ?? '');
    const limit = Number(query.get('limit') ?? 20);
    const after = query.get('after_id');
    const start = after ? state.models.indexOf(after) + 1 : 0;
    const page = state.models.slice(start, start + limit);
    return sendJson(res, 200, {
      data: page.map((id) => ({ type: 'model', id, display_name: id, created_at: '2025-05-01T10:00:00Z' })),
      has_more: start + limit < state.models.length,
      first_id: page[0] ?? null,
      last_id: page.at(-1) ?? null,
    });
  }
  if (state.kind === 'ollama') {
    return sendJson(res, 200, {
      models: state.models.map((name, i) => ({
        name,
        model: name,
        modified_at: `2024-05-0${(i % 9) + 1}T10:00:00Z`,
        size: 1_000_000_000 * (i + 1),
        digest: `sha256:${i}`,
        ...(state.facts[name]?.details ? { details: state.facts[name].details } : {}),
      })),
    });
  }
  return sendJson(res, 200, {
    object: 'list',
    data: state.models.map((id) => ({ id, object: 'model', created: 1714557600, owned_by: 'fake' })),
  });
}

function showModel(state, res, record) {
  const name = record.body?.model ?? record.body?.name;
  if (!state.models.includes(name)) return sendError(res, 'ollama', 404, `model '${name}' not found`);
  return sendJson(res, 200, state.facts[name] ?? { modelfile: '', parameters: '', template: '', details: {}, model_info: {} });
}

// OpenAI's own checks of tool results: each needs the id of a call that the
// assistant message before it made, and each call needs its result.
function toolCallFault(messages) {
  let open = null; // ids of the latest assistant calls not yet answered
  for (let i = 0; i < (messages ?? []).length; i += 1) {
    const m = messages[i];
    if (m.role === 'tool') {
      if (typeof m.tool_call_id !== 'string') return `Missing required parameter: 'messages[${i}].tool_call_id'.`;
      if (!open?.has(m.tool_call_id)) {
        return "Invalid parameter: messages with role 'tool' must be a response to a preceeding message with 'tool_calls'.";
      }
      open.delete(m.tool_call_id);
      continue;
    }
    if (open?.size) {
      return `An assistant message with 'tool_calls' must be followed by tool messages responding to each 'tool_call_id'. The following tool_call_ids did not have response messages: ${[...open].join(', ')}`;
    }
    open = m.role === 'assistant' && Array.isArray(m.tool_calls) ? new Set(m.tool_calls.map((c) => c.id)) : null;
  }
  return null;
}

function ollamaCounts(b) {
  return b.usage ? { prompt_eval_count: b.usage.prompt, eval_count: b.usage.completion } : {};
}

function openaiUsage(b) {
  return b.usage
    ? { prompt_tokens: b.usage.prompt, completion_tokens: b.usage.completion, total_tokens: b.usage.prompt + b.usage.completion }
    : undefined;
}

function openaiFinish(b) {
  return b.toolCalls ? 'tool_calls' : b.finishReason;
}

const ANTHROPIC_STOP = { stop: 'end_turn', length: 'max_tokens', tool_calls: 'tool_use' };

function anthropicStop(b) {
  return b.toolCalls ? 'tool_use' : (ANTHROPIC_STOP[b.finishReason] ?? b.finishReason);
}

function anthropicUsage(b) {
  return b.usage ? { input_tokens: b.usage.prompt, output_tokens: b.usage.completion } : { input_tokens: 0, output_tokens: 0 };
}

// A whole Messages answer: thinking, then text, then tool_use blocks.
function anthropicMessage(model, b) {
  const content = [];
  if (b.thinking) content.push({ type: 'thinking', thinking: b.thinking, signature: 'c2lnbmF0dXJl' });
  const text = b.pieces.join('');
  if (text) content.push({ type: 'text', text });
  (b.toolCalls ?? []).forEach((c, i) => content.push({ type: 'tool_use', id: `toolu_up${i}`, name: c.name, input: c.arguments }));
  return { id: 'msg_up1', type: 'message', role: 'assistant', model, content, stop_reason: anthropicStop(b), stop_sequence: null, usage: anthropicUsage(b) };
}

function anthropicLines(model, b) {
  const event = (data) => `event: ${data.type}\ndata: ${JSON.stringify(data)}\n\n`;
  const start = { ...anthropicMessage(model, { ...b, pieces: [], toolCalls: null, thinking: null }), content: [], stop_reason: null };
  start.usage = { input_tokens: b.usage?.prompt ?? 0, output_tokens: 1 };
  const lines = [event({ type: 'message_start', message: start }), event({ type: 'ping' })];
  let index = 0;
  if (b.thinking) {
    lines.push(event({ type: 'content_block_start', index, content_block: { type: 'thinking', thinking: '', signature: '' } }));
    lines.push(event({ type: 'content_block_delta', index, delta: { type: 'thinking_delta', thinking: b.thinking } }));
    lines.push(event({ type: 'content_block_delta', index, delta: { type: 'signature_delta', signature: 'c2lnbmF0dXJl' } }));
    lines.push(event({ type: 'content_block_stop', index }));
    index += 1;
  }
  if (b.pieces.length) {
    lines.push(event({ type: 'content_block_start', index, content_block: { type: 'text', text: '' } }));
    for (const text of b.pieces) lines.push(event({ type: 'content_block_delta', index, delta: { type: 'text_delta', text } }));
    lines.push(event({ type: 'content_block_stop', index }));
    index += 1;
  }
  for (const [i, c] of (b.toolCalls ?? []).entries()) {
    const args = JSON.stringify(c.arguments);
    const half = Math.floor(args.length / 2);
    lines.push(event({ type: 'content_block_start', index, content_block: { type: 'tool_use', id: `toolu_up${i}`, name: c.name, input: {} } }));
    lines.push(event({ type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: args.slice(0, half) } }));
    lines.push(event({ type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: args.slice(half) } }));
    lines.push(event({ type: 'content_block_stop', index }));
    index += 1;
  }
  const end = b.errorEvent
    ? event({ type: 'error', error: { type: 'overloaded_error', message: b.errorMessage } })
    : event({ type: 'message_delta', delta: { stop_reason: anthropicStop(b), stop_sequence: null }, usage: { output_tokens: b.usage?.completion ?? 0 } }) +
      event({ type: 'message_stop' });
  return { lines, end };
}

function chatLines(kind, model, b, requestBody) {
  if (kind === 'anthropic') return anthropicLines(model, b);
  const { pieces, errorEvent, errorMessage } = b;
  if (kind === 'ollama') {
    const lines = pieces.map(
      (content) => JSON.stringify({ model, created_at: '2024-05-01T10:00:00Z', message: { role: 'assistant', content }, done: false }) + '\n',
    );
    if (b.toolCalls) {
      const tool_calls = b.toolCalls.map((c) => ({ function: { name: c.name, arguments: c.arguments } }));
      lines.push(JSON.stringify({ model, message: { role: 'assistant', content: '', tool_calls }, done: false }) + '\n');
    }
    const end = errorEvent
      ? JSON.stringify({ error: errorMessage }) + '\n'
      : JSON.stringify({ model, message: { role: 'assistant', content: '' }, done: true, done_reason: b.finishReason, ...ollamaCounts(b) }) + '\n';
    return { lines, end };
  }
  const event = (delta, finish = null, extra = {}) =>
    'data: ' +
    JSON.stringify({ id: 'chatcmpl-1', object: 'chat.completion.chunk', created: 1714557600, model, choices: [{ index: 0, delta, finish_reason: finish }], ...extra }) +
    '\n\n';
  const lines = [': fake upstream keep-alive\n\n', ...pieces.map((content) => event({ content }))];
  // Tool calls stream as OpenAI sends them: the head of each call, then its
  // arguments in two pieces.
  (b.toolCalls ?? []).forEach((c, index) => {
    const args = JSON.stringify(c.arguments);
    const half = Math.floor(args.length / 2);
    lines.push(event({ tool_calls: [{ index, id: `call_up${index}`, type: 'function', function: { name: c.name, arguments: '' } }] }));
    lines.push(event({ tool_calls: [{ index, function: { arguments: args.slice(0, half) } }] }));
    lines.push(event({ tool_calls: [{ index, function: { arguments: args.slice(half) } }] }));
  });
  const usageChunk =
    requestBody?.stream_options?.include_usage && b.usage
      ? 'data: ' + JSON.stringify({ id: 'chatcmpl-1', object: 'chat.completion.chunk', created: 1714557600, model, choices: [], usage: openaiUsage(b) }) + '\n\n'
      : '';
  const end = errorEvent
    ? `event: error\ndata: ${JSON.stringify({ error: { message: errorMessage } })}\n\n`
    : event({}, openaiFinish(b)) + usageChunk + 'data: [DONE]\n\n';
  return { lines, end };
}

async function chat(state, req, res, record) {
  const queued = state.queue.length ? state.queue.shift() : state.behaviour;
  const b = { ...queued };
  if (typeof b.pieces === 'function') b.pieces = b.pieces(record.body);
  if (typeof b.toolCalls === 'function') b.toolCalls = b.toolCalls(record.body);
  const model = record.body?.model ?? 'unknown';
  let finished = false;
  res.on('close', () => {
    if (!finished) {
      state.disconnects += 1;
      state.waiters = state.waiters.filter((check) => !check());
    }
  });
  if (b.hang) return; // never answered; the socket stays until the client leaves
  const fault = state.checksToolCalls ? toolCallFault(record.body?.messages) : null;
  if (fault) {
    finished = true;
    return sendError(res, state.kind, 400, fault);
  }
  if (b.status !== 200) {
    finished = true;
    return sendError(res, state.kind, b.status, b.errorMessage, b.retryAfter ? { 'Retry-After': String(b.retryAfter) } : {});
  }
  const streaming = state.kind === 'anthropic' ? record.body?.stream === true : record.body?.stream !== false;
  if (!streaming) {
    const content = b.pieces.join('');
    finished = true;
    if (state.kind === 'anthropic') return sendJson(res, 200, anthropicMessage(model, b));
    if (state.kind === 'ollama') {
      const message = { role: 'assistant', content };
      if (b.toolCalls) message.tool_calls = b.toolCalls.map((c) => ({ function: { name: c.name, arguments: c.arguments } }));
      return sendJson(res, 200, { model, message, done: true, done_reason: b.finishReason, ...ollamaCounts(b) });
    }
    if (b.wholeText !== null) {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(b.wholeText) });
      return res.end(b.wholeText);
    }
    const message = { role: 'assistant', content: b.toolCalls ? null : content };
    if (b.toolCalls) {
      message.tool_calls = b.toolCalls.map((c, i) => ({ id: `call_up${i}`, type: 'function', function: { name: c.name, arguments: JSON.stringify(c.arguments) } }));
    }
    return sendJson(res, 200, {
      id: 'chatcmpl-1',
      object: 'chat.completion',
      created: 1714557600,
      model,
      system_fingerprint: 'fp_fake',
      choices: [{ index: 0, message, logprobs: null, finish_reason: openaiFinish(b) }],
      usage: openaiUsage(b),
    });
  }

  res.writeHead(200, {
    'Content-Type': state.kind === 'ollama' ? 'application/x-ndjson' : 'text/event-stream',
    'Cache-Control': 'no-cache',
  });
  res.flushHeaders();
  const { lines, end } = chatLines(state.kind, model, b, record.body);
  // The leading comment (openai), or message_start and ping (anthropic), is not a piece.
  const contentOffset = state.kind === 'openai' ? 1 : state.kind === 'anthropic' ? 2 : 0;
  for (let i = 0; i < lines.length; i += 1) {
    if (b.breakAfter >= 0 && i - contentOffset >= b.breakAfter) {
      finished = true;
      // Close after what was written has gone out (a reset could discard
      // it in the client's receive queue): the body stops without its end.
      res.socket?.end();
      return;
    }
    if (!(await writeWire(res, Buffer.from(lines[i], 'utf8'), b))) return;
  }
  if (b.holdBeforeEnd) await b.holdBeforeEnd;
  if (!(await writeWire(res, Buffer.from(end, 'utf8'), b))) return;
  finished = true;
  res.end();
}

// Writes one wire piece, optionally cut into raw byte pieces. Returns false
// once the client has gone.
async function writeWire(res, bytes, b) {
  const size = b.splitBytes > 0 ? b.splitBytes : bytes.length;
  for (let off = 0; off < bytes.length; off += size) {
    if (res.destroyed || res.writableEnded) return false;
    res.write(bytes.subarray(off, off + size));
  }
  return !res.destroyed;
}
