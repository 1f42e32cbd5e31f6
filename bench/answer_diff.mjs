// Two builds of the gateway on the same requests: every surface, whole and
// streamed, the model lists, embeddings, management reads and the usual
// errors, each sent to both against the same fake upstreams. Prints the
// requests whose answers differ once ids, times and durations are set
// aside. For a change that must not change behaviour: the two builds are
// given as paths.
//   node bench/answer_diff.mjs OLD_BINARY NEW_BINARY
import assert from 'node:assert/strict';

import { startGateway } from '../gateway/tests/lib/gateway_process.mjs';
import { startFakeUpstream } from '../gateway/tests/lib/fake_upstream.mjs';
import { useProviders } from '../gateway/tests/lib/chat_client.mjs';
import { rawRequest } from '../gateway/tests/lib/raw_http.mjs';

const [oldBinary, newBinary] = process.argv.slice(2);
assert.ok(oldBinary && newBinary, 'usage: node bench/answer_diff.mjs OLD_BINARY NEW_BINARY');

const chat = (extra = {}) => ({ model: 'openai/gpt-4o-mini', messages: [{ role: 'user', content: 'hi' }], ...extra });
const ollamaChat = (extra = {}) => ({ model: 'ollama/llama3:8b', messages: [{ role: 'user', content: 'hi' }], ...extra });
const REQUESTS = [
  ['POST', '/chat', { provider: 'openai', model: 'gpt-4o-mini', message: 'hi' }],
  ['POST', '/chat/stream', { provider: 'ollama', model: 'llama3:8b', message: 'hi' }],
  ['POST', '/chat', { provider: 'nobody', model: 'x', message: 'hi' }],
  ['POST', '/chat', { message: '' }],
  ['POST', '/v1/chat/completions', chat()],
  ['POST', '/v1/chat/completions', chat({ stream: true })],
  ['POST', '/v1/chat/completions', chat({ stream: true, stream_options: { include_usage: true } })],
  ['POST', '/v1/chat/completions', ollamaChat()],
  ['POST', '/v1/chat/completions', ollamaChat({ stream: true })],
  ['POST', '/v1/chat/completions', chat({ model: 'nobody/none' })],
  ['POST', '/v1/chat/completions', chat({ temperature: 7 })],
  ['POST', '/v1/chat/completions', { model: 'auto' }],
  ['POST', '/v1/chat/completions', '{not json'],
  ['GET', '/v1/models'],
  ['GET', '/v1/models/openai/gpt-4o-mini'],
  ['GET', '/v1/models/none'],
  ['GET', '/v1/nowhere'],
  ['DELETE', '/v1/chat/completions'],
  ['POST', '/v1/embeddings', { model: 'ollama/llama3:8b', input: ['a', 'b'] }],
  ['POST', '/v1/embeddings', { model: 'ollama/llama3:8b' }],
  ['GET', '/api/tags'],
  ['GET', '/api/version'],
  ['POST', '/api/show', { model: 'ollama/llama3:8b' }],
  ['POST', '/api/show', { model: 'none' }],
  ['POST', '/api/chat', { ...ollamaChat(), stream: false }],
  ['POST', '/api/chat', ollamaChat()],
  ['POST', '/api/chat', { ...chat(), stream: false }],
  ['POST', '/api/generate', { model: 'ollama/llama3:8b', prompt: 'hi', stream: false }],
  ['POST', '/api/embed', { model: 'ollama/llama3:8b', input: 'a' }],
  ['POST', '/api/pull', { model: 'x' }],
  ['GET', '/providers'],
  ['GET', '/routing'],
  ['POST', '/routing/evaluate', { message: 'hello' }],
  ['GET', '/api-settings'],
  ['POST', '/api-settings', { port: 70000 }],
  ['POST', '/api-settings', { history_retention: 'many' }],
  ['GET', '/network-info'],
  ['GET', '/history?limit=3'],
  ['GET', '/logs/nowhere'],
  ['GET', '/nowhere'],
];

// Ids, times and durations differ from run to run; nothing else may.
const VOLATILE = new Set([
  'id', 'created', 'created_at', 'timestamp', 'latency_ms', 'total_duration', 'load_duration',
  'prompt_eval_duration', 'eval_duration', 'last_checked', 'uptime_seconds', 'started_at', 'modified_at',
  'port', 'base_url', 'listening', 'data_dir', 'url', 'system_fingerprint',
]);
function normalise(value) {
  if (Array.isArray(value)) return value.map(normalise);
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, VOLATILE.has(k) ? '<varies>' : normalise(v)]));
  }
  if (typeof value === 'string') return value.replace(/\b(chatcmpl|call|resp|msg)[-_][0-9a-zA-Z]+/g, '$1-<id>').replace(/(https?:\/\/[^/\s"]+):\d+/g, '$1:<port>').replace(/127\.0\.0\.1:\d+/g, '127.0.0.1:<port>');
  return value;
}
function answerOf(res) {
  const body = res.text.split('\n').filter((line) => line.trim()).map((line) => {
    const text = line.startsWith('data: ') ? line.slice(6) : line;
    try {
      return normalise(JSON.parse(text));
    } catch {
      return normalise(line);
    }
  });
  return { status: res.status, type: res.headers['content-type'], body };
}

async function run(binary, upstreams) {
  const gw = await startGateway({ binary });
  try {
    await useProviders(gw, { openai: { upstream: upstreams.openai }, ollama: { upstream: upstreams.ollama } });
    const out = [];
    for (const [method, path, body] of REQUESTS) {
      out.push(answerOf(await rawRequest(gw, { method, path, body, timeoutMs: 15000 })));
    }
    return out;
  } finally {
    await gw.stop();
  }
}

const upstreams = {
  openai: await startFakeUpstream({ kind: 'openai', models: ['gpt-4o-mini'] }),
  ollama: await startFakeUpstream({ kind: 'ollama', models: ['llama3:8b'] }),
};
try {
  const before = await run(oldBinary, upstreams);
  const after = await run(newBinary, upstreams);
  let differ = 0;
  REQUESTS.forEach(([method, path], i) => {
    const a = JSON.stringify(before[i]);
    const b = JSON.stringify(after[i]);
    if (a === b) return;
    differ++;
    console.log(`DIFFERS  ${method} ${path}\n  before: ${a.slice(0, 600)}\n  after:  ${b.slice(0, 600)}`);
  });
  console.log(`${REQUESTS.length - differ} of ${REQUESTS.length} requests answered the same, ${differ} differ`);
} finally {
  await upstreams.openai.close();
  await upstreams.ollama.close();
}
