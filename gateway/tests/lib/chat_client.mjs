// Helpers for the chat-side integration tests: configuring providers on a
// running gateway, waiting for their health by polling the test endpoint,
// and reading chat streams piece by piece.

import assert from 'node:assert/strict';

import { waitUntil } from '#test-lib/wait.mjs';

export async function getJson(gw, path) {
  const res = await fetch(`${gw.url}${path}`);
  return { status: res.status, body: await res.json() };
}

export async function sendJson(gw, method, path, body) {
  const res = await fetch(`${gw.url}${path}`, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // left null: the caller asserts on it
  }
  return { status: res.status, headers: res.headers, body: json, text };
}

export async function configureProvider(gw, name, settings) {
  const res = await sendJson(gw, 'POST', `/providers/${name}`, settings);
  assert.equal(res.status, 200, `configuring ${name}: ${res.text}`);
}

// Polls GET /providers/{name}/test until the provider shows `status`.
export async function waitForHealth(gw, name, status, timeoutMs = 15000) {
  let last;
  return waitUntil(
    async () => {
      last = await getJson(gw, `/providers/${name}/test`);
      return last.body?.status === status && last.body;
    },
    { timeout: timeoutMs, message: () => `${name} to become ${status}; last answer ${JSON.stringify(last?.body)}` },
  );
}

// Points the built-in providers at fakes (or switches them off) and waits
// until each enabled one is online. `providers` maps a name to
// { upstream, apiKey, type } or to false for disabled.
export async function useProviders(gw, providers) {
  const all = { ollama: false, ollama_cloud: false, openai: false, ...providers };
  for (const [name, setup] of Object.entries(all)) {
    if (!setup) {
      await configureProvider(gw, name, { enabled: false });
      continue;
    }
    const settings = { enabled: true, base_url: setup.upstream.baseUrl, api_key: setup.apiKey ?? '' };
    if (setup.type) settings.type = setup.type;
    await configureProvider(gw, name, settings);
  }
  for (const [name, setup] of Object.entries(all)) {
    if (setup) await waitForHealth(gw, name, 'online');
  }
}

// POST /chat/stream, reading the body as the network delivers it. Resolves
// with { status, text, pieces, broken, json } once the body ended or broke.
export async function streamChat(gw, body, { signal, onPiece } = {}) {
  const res = await fetch(`${gw.url}/chat/stream`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    signal,
  });
  const out = {
    status: res.status,
    contentType: res.headers.get('content-type'),
    text: '',
    pieces: [],
    broken: false,
    json: null,
  };
  if (!res.ok) {
    out.json = await res.json();
    return out;
  }
  const decoder = new TextDecoder('utf-8');
  const reader = res.body.getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      out.pieces.push(Buffer.from(value));
      out.text += decoder.decode(value, { stream: true });
      if (onPiece) await onPiece(out);
    }
    out.text += decoder.decode();
  } catch (err) {
    if (signal?.aborted) throw err;
    out.broken = true;
  }
  return out;
}

// Polls GET /history until `check(entries)` holds (recording is
// asynchronous to the answer only by a queue, but a stream's record is made
// after its last byte went out).
export async function waitForHistory(gw, check, timeoutMs = 10000) {
  let entries = [];
  return waitUntil(
    async () => {
      entries = (await getJson(gw, '/history?limit=1000')).body.entries;
      return check(entries) && entries;
    },
    { timeout: timeoutMs, message: () => `the history to match; last ${JSON.stringify(entries.slice(0, 5))}` },
  );
}

// The log lines of GET /logs/{log}, once one matches every pattern; the
// loggers write on their own thread, so a line may follow its answer.
export async function waitForLog(gw, log, patterns, timeoutMs = 10000) {
  let text = '';
  return waitUntil(
    async () => {
      const { body } = await getJson(gw, `/logs/${log}?lines=5000`);
      text = (body.entries ?? []).join('\n');
      return patterns.every((p) => p.test(text)) && text;
    },
    { timeout: timeoutMs, message: () => `${log}.log to match ${patterns.join(', ')}; it holds:\n${text}` },
  );
}
