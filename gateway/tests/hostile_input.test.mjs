// What a hostile client or upstream sends must not crash, hang or leak
// through the gateway: deeply nested JSON in every body, in upstream error
// bodies and SSE lines, keys echoed where error texts are cut, and control
// characters aimed at the log files.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { withTimeout } from '../../tests/lib/wait.mjs';

import { makeDataDir, startGateway } from './lib/gateway_process.mjs';
import { configureProvider, getJson, sendJson, waitForHealth, waitForHistory, waitForLog } from './lib/chat_client.mjs';

const DEPTH = 100000;
const nestedArrays = (depth) => '['.repeat(depth) + ']'.repeat(depth);
const KEY = 'sk-live-AbCdEfGhIjKlMnOpQrStUvWx';

// An OpenAI-style upstream whose answers are set per test: `models` and
// `chat` are (req, res) handlers.
async function startHostileUpstream() {
  const handlers = { models: null, chat: null };
  const sockets = new Set();
  const server = http.createServer(async (req, res) => {
    for await (const _ of req); // eslint-disable-line no-unused-vars
    const handler = req.url.endsWith('/models') ? handlers.models : handlers.chat;
    if (handler) return handler(req, res);
    res.writeHead(404).end();
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    baseUrl: `http://127.0.0.1:${server.address().port}/v1`,
    handlers,
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

const answer = (status, body, type = 'application/json') => (req, res) => {
  res.writeHead(status, { 'Content-Type': type });
  res.end(body);
};
const modelList = answer(200, JSON.stringify({ object: 'list', data: [{ id: 'gpt-4o', object: 'model', created: 1 }] }));

async function assertAlive(gw) {
  const { status } = await getJson(gw, '/status');
  assert.equal(status, 200);
  assert.equal(gw.process.exitCode, null, 'the gateway exited');
}

describe('hostile clients', () => {
  let gw;
  before(async () => {
    gw = await startGateway();
  });
  after(async () => gw?.stop());

  test('deeply nested JSON in any body gets 400 saying so, and the gateway stays up', async () => {
    const deep = nestedArrays(DEPTH);
    const bodies = [
      ['POST', '/chat', `{"message":${deep}}`],
      ['POST', '/chat/stream', `{"message":"hi","extra":${deep}}`],
      ['POST', '/v1/chat/completions', `{"model":"x","messages":${deep}}`],
      ['POST', '/routing', `{"name":"r","match_type":"keyword","keyword":${deep}}`],
      ['POST', '/providers/ollama', `{"enabled":${deep}}`],
      ['POST', '/api-settings', `{"allowed_origins":${deep}}`],
      ['POST', '/chat', `${'{"a":'.repeat(65)}1${'}'.repeat(65)}`],
    ];
    for (const [method, route, body] of bodies) {
      const res = await fetch(`${gw.url}${route}`, { method, headers: { 'Content-Type': 'application/json' }, body });
      const text = await res.text();
      assert.equal(res.status, 400, `${route}: ${text.slice(0, 200)}`);
      assert.match(text, /nested deeper than 64 levels/, route);
      await assertAlive(gw);
    }
    // 64 levels are still accepted as JSON (and then judged on their fields).
    const ok = await sendJson(gw, 'POST', '/api-settings', JSON.parse(`{"x":${nestedArrays(63)}}`));
    assert.doesNotMatch(ok.text, /nested deeper/);
  });

  test('a refused chat stores at most 1,000 characters of its prompt', async () => {
    const prompt = `refused-${'\u00e9'.repeat(200000)}`;
    const res = await sendJson(gw, 'POST', '/chat', { provider: 'no-such-provider', model: 'm', message: prompt });
    assert.equal(res.status, 400, res.text);
    const entries = await waitForHistory(gw, (list) => list.some((e) => e.prompt.startsWith('refused-')));
    const stored = entries.find((e) => e.prompt.startsWith('refused-')).prompt;
    assert.equal([...stored].length, 1000);
    assert.equal(stored, prompt.slice(0, 1000));
  });

  test('a model name holding line breaks cannot forge a log line', async () => {
    const model = 'm\n2026-01-01T00:00:00.000Z info forged line\r\x1b[2K';
    await sendJson(gw, 'POST', '/chat', { provider: 'ollama', model, message: 'hi' });
    const text = await waitForLog(gw, 'routing', [/forged line/]);
    for (const line of text.split('\n')) assert.match(line, /^\d{4}-\d\d-\d\dT[\d:.]+Z /, line);
    assert.ok(!text.includes('\x1b'), 'escape character reached the log');
  });
});

// Writes `text` on a connection of its own and gives all that comes back
// until the gateway closes it.
function rawExchange(gw, text) {
  const socket = net.connect({ host: '127.0.0.1', port: gw.port });
  const answer = new Promise((resolve, reject) => {
    let received = '';
    socket.on('connect', () => socket.write(text));
    socket.on('data', (chunk) => {
      received += chunk.toString('latin1');
    });
    socket.on('error', reject);
    socket.on('close', () => resolve(received));
  });
  return withTimeout(answer, 10000, 'the gateway to answer and close').finally(() => socket.destroy());
}

describe('malformed heads and bodies', () => {
  let gw;
  before(async () => {
    gw = await startGateway();
  });
  after(async () => gw?.stop());

  const chunked = (size) =>
    `POST /routing/evaluate HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n` +
    `Transfer-Encoding: chunked\r\n\r\n${size}\r\n{"message":"hi"}\r\n0\r\n\r\n`;
  const cases = [
    ['two Host headers', 'GET /status HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n', /more than one Host header/],
    ['two equal Host headers', 'GET /status HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n', /more than one Host header/],
    ['a Host whose port is a name', 'GET /status HTTP/1.1\r\nHost: localhost:evil.example\r\n\r\n', /Host header is not a host name/],
    ['a chunk size that is no hex number', chunked('zz'), /not valid HTTP\/1\.1/],
    ['a chunk size of 19 hex digits', chunked('1'.repeat(19)), /not valid HTTP\/1\.1/],
  ];
  for (const [what, request, message] of cases) {
    test(`${what} is a 400 that says so`, async () => {
      const answer = await rawExchange(gw, request);
      assert.match(answer, /^HTTP\/1\.1 400 /, answer);
      assert.match(answer, message);
      await assertAlive(gw);
    });
  }

  test('a well-formed chunked body is read', async () => {
    const answer = await rawExchange(gw, chunked('10').replace('Host: localhost', 'Host: localhost:8000\r\nConnection: close'));
    assert.match(answer, /^HTTP\/1\.1 200 /, answer);
  });
});

describe('hostile upstreams', () => {
  let up;
  before(async () => {
    up = await startHostileUpstream();
  });
  after(async () => up?.close());

  test('a deeply nested error body from a probed provider crashes neither the gateway nor its restart', async () => {
    const dataDir = makeDataDir();
    try {
      up.handlers.models = answer(500, `{"error":${nestedArrays(DEPTH)}}`);
      let gw = await startGateway({ dataDir, keepDataDir: true });
      await configureProvider(gw, 'openai', { enabled: true, base_url: up.baseUrl, api_key: KEY });
      const health = await waitForHealth(gw, 'openai', 'error_http_500');
      assert.ok(health.error.length <= 600, health.error);
      await assertAlive(gw);
      await gw.stop();
      // The saved provider is probed again at start.
      gw = await startGateway({ dataDir, keepDataDir: true });
      await waitForHealth(gw, 'openai', 'error_http_500');
      await assertAlive(gw);
      await gw.stop();
    } finally {
      fs.rmSync(dataDir, { recursive: true, force: true });
    }
  });

  test('nested JSON in an SSE line or a chat error body fails the chat, not the gateway', async () => {
    const gw = await startGateway();
    try {
      up.handlers.models = modelList;
      await configureProvider(gw, 'ollama', { enabled: false });
      await configureProvider(gw, 'ollama_cloud', { enabled: false });
      await configureProvider(gw, 'openai', { enabled: true, base_url: up.baseUrl, api_key: KEY });
      await waitForHealth(gw, 'openai', 'online');
      const chats = [
        answer(200, `data: ${nestedArrays(DEPTH)}\n\ndata: [DONE]\n\n`, 'text/event-stream'),
        answer(200, `event: error\ndata: {"error":${nestedArrays(DEPTH)}}\n\n`, 'text/event-stream'),
        answer(500, `{"error":{"message":${nestedArrays(DEPTH)}}}`),
      ];
      for (const chat of chats) {
        up.handlers.chat = chat;
        for (const route of ['/chat', '/chat/stream']) {
          const res = await fetch(`${gw.url}${route}`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ provider: 'openai', model: 'gpt-4o', message: 'hi' }),
          });
          await res.text().catch(() => '');
          await assertAlive(gw);
        }
      }
    } finally {
      await gw.stop();
    }
  });

  test('no piece of a key survives where an echoed key straddles the error-text cut', async () => {
    const gw = await startGateway();
    try {
      const halfMasked = `${KEY.slice(0, 8)}****${KEY.slice(-4)}`;
      // Echoes in another casing and half-masked, then the key itself
      // across the 500-character cut of the error text.
      const prefix = `${KEY.toLowerCase()} ${KEY.toUpperCase()} ${halfMasked} `;
      const message = `${prefix}${'x'.repeat(491 - prefix.length)}${KEY} end`;
      up.handlers.models = answer(401, JSON.stringify({ error: { message } }));
      await configureProvider(gw, 'openai', { enabled: true, base_url: up.baseUrl, api_key: KEY });
      const health = await waitForHealth(gw, 'openai', 'error_http_401');
      const seen = [JSON.stringify(health), (await getJson(gw, '/providers')).body, (await getJson(gw, '/dashboard')).body]
        .map((v) => (typeof v === 'string' ? v : JSON.stringify(v)))
        .join('\n');
      const providerLog = await waitForLog(gw, 'provider', [/401/]);
      for (const text of [seen, providerLog]) {
        const lower = text.toLowerCase();
        for (let at = 0; at + 8 <= KEY.length; at++) {
          assert.ok(!lower.includes(KEY.slice(at, at + 8).toLowerCase()), `key piece ${KEY.slice(at, at + 8)} leaked`);
        }
        assert.ok(!text.includes(halfMasked));
      }
    } finally {
      await gw.stop();
    }
  });
});

test('log files are private to the user even in a data directory that is not', async () => {
  const dataDir = makeDataDir();
  fs.chmodSync(dataDir, 0o755);
  const gw = await startGateway({ dataDir, keepDataDir: true });
  try {
    await getJson(gw, '/status');
    const logs = [];
    const walk = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        if (entry.isDirectory()) walk(full);
        else if (entry.name.endsWith('.log')) logs.push(full);
      }
    };
    walk(dataDir);
    assert.ok(logs.length >= 4, `log files: ${logs.join(', ')}`);
    for (const file of logs) assert.equal(fs.statSync(file).mode & 0o777, 0o600, file);
  } finally {
    await gw.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
});
