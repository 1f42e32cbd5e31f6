// The gateway's own bounds, against the real binary: connections overall
// and per peer (with /status still answering this machine), the largest
// model list and whole chat answer taken from an upstream, and the
// deadline of a chat. All of them are settings or fixed sizes that a
// hostile peer must not get past.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeDataDir, startGateway } from './lib/gateway_process.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';
import { rawRequest } from './lib/raw_http.mjs';
import { configureProvider, getJson, sendJson, useProviders, waitForHealth, waitForLog } from './lib/chat_client.mjs';
import { waitUntil, withTimeout } from '../../tests/lib/wait.mjs';

const MiB = 1024 * 1024;

// A gateway started on a data directory whose api_settings.json holds
// `settings` (they are read at start).
async function startWithSettings(settings) {
  const dataDir = makeDataDir();
  fs.mkdirSync(path.join(dataDir, 'configs'), { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'configs', 'api_settings.json'), JSON.stringify(settings));
  const gw = await startGateway({ dataDir, keepDataDir: true });
  return {
    gw,
    async stop() {
      await gw.stop();
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// One connection from `localAddress` that sends GET /status and reports
// what became of it: 'answered' (it is then held open, kept alive) or
// 'closed' (closed before any byte of an answer).
function openConnection(gw, localAddress) {
  const socket = net.connect({ host: '127.0.0.1', port: gw.port, localAddress });
  const outcome = new Promise((resolve) => {
    let received = '';
    socket.on('connect', () => socket.write(`GET /status HTTP/1.1\r\nHost: 127.0.0.1:${gw.port}\r\n\r\n`));
    socket.on('data', (chunk) => {
      received += chunk.toString('latin1');
      if (/^HTTP\/1\.1 200 /.test(received) && received.includes('\r\n\r\n')) resolve('answered');
    });
    socket.on('error', () => resolve(received ? 'broken' : 'closed'));
    socket.on('close', () => resolve(received ? 'broken' : 'closed'));
  });
  return { socket, outcome: withTimeout(outcome, 10000, `the connection from ${localAddress} to be answered or closed`) };
}

// One connection from `localAddress` with a request in flight: its head
// asks for 100 Continue, so the interim answer says the gateway holds the
// request, and its body never comes. Resolves to 'held' or 'closed'.
function openBusyConnection(gw, localAddress) {
  const socket = net.connect({ host: '127.0.0.1', port: gw.port, localAddress });
  const outcome = new Promise((resolve) => {
    let received = '';
    socket.on('connect', () =>
      socket.write(`POST /chat HTTP/1.1\r\nHost: 127.0.0.1:${gw.port}\r\nContent-Type: application/json\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n`));
    socket.on('data', (chunk) => {
      received += chunk.toString('latin1');
      if (received.startsWith('HTTP/1.1 100 ')) resolve('held');
    });
    socket.on('error', () => resolve('closed'));
    socket.on('close', () => resolve('closed'));
  });
  return { socket, outcome: withTimeout(outcome, 10000, `the request from ${localAddress} to be held or closed`) };
}

// Resolves when socket closes (bounded).
function closed(socket, what) {
  return withTimeout(new Promise((resolve) => {
    if (socket.destroyed) return resolve();
    socket.on('close', resolve);
  }), 10000, what);
}

// A gateway for one describe block, started on `settings`, and the sockets
// its test holds open, destroyed after it.
function gatewayWith(settings) {
  const state = { run: null, held: [] };
  before(async () => {
    state.run = await startWithSettings(settings);
  });
  after(async () => {
    for (const s of state.held) s.destroy();
    await state.run?.stop();
  });
  return state;
}

describe('connection limits', () => {
  const state = gatewayWith({ max_connections: 4, max_connections_per_peer: 2 });

  test('beyond the per-peer limit a connection is closed at once; at the overall limit the idlest one makes room', async () => {
    const { held } = state;
    const { gw } = state.run;
    const steps = [
      // [peer, what becomes of a new connection from it]
      ['127.0.0.2', 'answered'],
      ['127.0.0.2', 'answered'],
      ['127.0.0.2', 'closed'], // third from one peer
      ['127.0.0.3', 'answered'],
      ['127.0.0.3', 'answered'], // four open: the overall limit
    ];
    for (const [peer, expected] of steps) {
      const { socket, outcome } = openConnection(gw, peer);
      held.push(socket);
      assert.equal(await outcome, expected, `connection from ${peer}`);
    }
    // A new peer past the overall limit: the connection idle longest (the
    // first from 127.0.0.2) is closed for it.
    const { socket, outcome } = openConnection(gw, '127.0.0.4');
    held.push(socket);
    assert.equal(await outcome, 'answered');
    await closed(held[0], 'the idlest connection to be closed for room');

    // A closed connection frees its slot for its peer again.
    await waitUntil(
      async () => {
        const next = openConnection(gw, '127.0.0.2');
        held.push(next.socket);
        return (await next.outcome) === 'answered';
      },
      { message: 'a slot to free up for 127.0.0.2 after one of its connections closed' },
    );
    await waitForLog(gw, 'api', [/connection from 127\.0\.0\.2 closed at once: 2 connections open from this address \(limit 2\)/]);
  });
});

describe('connections with requests in flight', () => {
  const state = gatewayWith({ max_connections: 4, max_connections_per_peer: 2 });

  test('are never closed for room: a newcomer is refused, while /status answers this machine', async () => {
    const { held } = state;
    const { gw } = state.run;
    for (const peer of ['127.0.0.2', '127.0.0.2', '127.0.0.3', '127.0.0.3']) {
      const { socket, outcome } = openBusyConnection(gw, peer);
      held.push(socket);
      assert.equal(await outcome, 'held', `request from ${peer}`);
    }
    const { socket, outcome } = openConnection(gw, '127.0.0.4');
    held.push(socket);
    assert.equal(await outcome, 'closed');
    for (const s of held.slice(0, 4)) assert.equal(s.destroyed, false);
    // The panel's own address keeps a few slots beyond the overall limit.
    const status = await rawRequest(gw, { path: '/status' });
    assert.equal(status.status, 200);
    await waitForLog(gw, 'api', [/connection from 127\.0\.0\.4 closed at once: 4 connections open, each with a request \(limit 4\)/]);
  });
});

describe('a flood of idle local connections', () => {
  const state = gatewayWith({});

  test('3,000 idle connections from this machine leave /status answering it', async () => {
    const { held } = state;
    const { gw } = state.run;
    const connected = [];
    for (let i = 0; i < 3000; i += 1) {
      const socket = net.connect({ host: '127.0.0.1', port: gw.port });
      socket.on('error', () => {});
      held.push(socket);
      connected.push(withTimeout(new Promise((resolve) => {
        socket.once('connect', resolve);
        socket.once('close', resolve);
      }), 20000, 'a flood connection to connect'));
    }
    await Promise.all(connected);
    for (let i = 0; i < 3; i += 1) {
      const status = await rawRequest(gw, { path: '/status', timeoutMs: 10000 });
      assert.equal(status.status, 200);
    }
    // Idle ones made room for it.
    await waitUntil(() => held.some((s) => s.destroyed), { message: 'an idle connection to be closed for room' });
  });
});

describe('settings of the bounds', () => {
  let gw;
  before(async () => {
    gw = await startGateway();
  });
  after(async () => gw?.stop());

  test('defaults are shown and bad values refused with the field named', async () => {
    const bounds = async () => {
      const { body } = await getJson(gw, '/api-settings');
      return [body.max_connections, body.max_connections_per_peer, body.chat_deadline_seconds];
    };
    assert.deepEqual(await bounds(), [512, 64, 600]);
    const refused = [
      [{ max_connections: 0 }, /"max_connections" must be a whole number from 1 to 16384/],
      [{ max_connections: 16385 }, /"max_connections" must be a whole number from 1 to 16384/],
      [{ max_connections_per_peer: 0 }, /"max_connections_per_peer" must be a whole number from 1 to 16384/],
      [{ max_connections: 10, max_connections_per_peer: 11 }, /"max_connections_per_peer" \(11\) must not be more than "max_connections" \(10\)/],
      [{ chat_deadline_seconds: 0 }, /"chat_deadline_seconds" must be a whole number from 1 to 86400/],
      [{ chat_deadline_seconds: 'soon' }, /chat_deadline_seconds/],
    ];
    for (const [settings, message] of refused) {
      const res = await sendJson(gw, 'POST', '/api-settings', settings);
      assert.equal(res.status, 400, `${JSON.stringify(settings)}: ${res.text}`);
      assert.match(JSON.parse(res.text).error, message);
    }
    const saved = await sendJson(gw, 'POST', '/api-settings', { max_connections: 100, max_connections_per_peer: 10, chat_deadline_seconds: 30 });
    assert.equal(saved.status, 200, saved.text);
    assert.deepEqual(await bounds(), [100, 10, 30]);
  });
});

describe('sizes of buffered upstream answers', () => {
  let gw;
  let up;
  before(async () => {
    gw = await startGateway();
    up = await startFakeUpstream({ kind: 'ollama' });
  });
  after(async () => {
    await gw?.stop();
    await up?.close();
  });

  test('a model list past 8 MiB leaves the provider offline, saying so in its health and log', async () => {
    // 90 names of 100 KiB: about 9 MiB of list.
    up.setModels(Array.from({ length: 90 }, (_, i) => `m${i}-${'x'.repeat(100 * 1024)}`));
    await useProviders(gw, {});
    await configureProvider(gw, 'ollama', { enabled: true, base_url: up.baseUrl });
    const health = await waitForHealth(gw, 'ollama', 'offline');
    assert.match(health.error, /model list is larger than the limit of 8 MiB/);
    await waitForLog(gw, 'provider', [/model list is larger than the limit of 8 MiB/]);
  });

  test('a whole chat answer may pass 8 MiB, but not 16 MiB', async () => {
    up.setModels(['llama3:8b']);
    await useProviders(gw, { ollama: { upstream: up } });
    await waitForHealth(gw, 'ollama', 'online');
    const cases = [
      [12 * MiB, 200, null],
      [17 * MiB, 502, /chat answer is larger than the limit of 16 MiB/],
    ];
    for (const [size, status, error] of cases) {
      up.next({ pieces: ['y'.repeat(size)] });
      const res = await sendJson(gw, 'POST', '/chat', { provider: 'ollama', model: 'llama3:8b', message: 'big' });
      assert.equal(res.status, status, `${size} bytes: ${res.text.slice(0, 300)}`);
      if (error) {
        assert.match(res.text, error);
        await waitForLog(gw, 'provider', [error]);
      } else {
        assert.equal(res.body.response.length, size);
      }
    }
  });
});

describe('chat deadline', () => {
  let run;
  let up;
  let dripping;
  before(async () => {
    run = await startWithSettings({ chat_deadline_seconds: 1 });
    // An OpenAI-style upstream that lists one model, then answers chats with
    // an SSE comment every 50 ms and never ends: each byte restarts the
    // idle wait, only the deadline can stop it.
    const timers = new Set();
    const server = http.createServer(async (req, res) => {
      for await (const _ of req); // eslint-disable-line no-unused-vars
      if (req.url.endsWith('/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end(JSON.stringify({ object: 'list', data: [{ id: 'slow', object: 'model', created: 1 }] }));
      }
      res.writeHead(200, { 'Content-Type': req.url.includes('stream') ? 'text/event-stream' : 'application/json' });
      const timer = setInterval(() => res.write(': still here\n\n'), 50);
      timers.add(timer);
      res.on('close', () => {
        clearInterval(timer);
        timers.delete(timer);
      });
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    dripping = {
      baseUrl: `http://127.0.0.1:${server.address().port}/v1`,
      async close() {
        for (const t of timers) clearInterval(t);
        server.closeAllConnections();
        await new Promise((resolve) => server.close(resolve));
      },
    };
    up = await startFakeUpstream({ kind: 'ollama', behaviour: { hang: true } });
  });
  after(async () => {
    await run?.stop();
    await dripping?.close();
    await up?.close();
  });

  test('a hanging or dripping upstream is cut off at the chat deadline, with no fallback after it', async () => {
    const { gw } = run;
    await useProviders(gw, { ollama: { upstream: up }, openai: { upstream: { baseUrl: dripping.baseUrl }, apiKey: 'k' } });
    await waitForHealth(gw, 'ollama', 'online');
    await waitForHealth(gw, 'openai', 'online');
    const chats = [
      ['/chat', { provider: 'ollama', model: 'llama3:8b', message: 'hang' }],
      ['/chat', { provider: 'openai', model: 'slow', message: 'drip' }],
      ['/chat/stream', { provider: 'openai', model: 'slow', message: 'drip' }],
    ];
    for (const [route, body] of chats) {
      const res = await withTimeout(
        fetch(`${gw.url}${route}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }).then(async (r) => ({
          status: r.status,
          text: await r.text(),
        })),
        30000,
        `${route} to ${body.provider} to end at its deadline`,
      );
      assert.match(res.text, /the chat took longer than its deadline of 1 s \(chat_deadline_seconds\)/, `${route} ${body.provider}`);
      assert.doesNotMatch(res.text, /All \d+ targets failed/, 'no fallback after the deadline');
    }
    await waitForLog(gw, 'provider', [/chat to slow failed: the chat took longer than its deadline/]);
  });
});
