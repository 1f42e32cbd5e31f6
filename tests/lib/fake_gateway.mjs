// A scriptable stand-in for the gateway, on 127.0.0.1 with a free port.
//
// Every call the panel makes has a default answer, so pages render without
// setup. Tests override single routes with `route(method, pattern, reply)`:
// a reply is an object or a function `(request, callCount) => object` giving
//   status   (default 200)
//   json     a value sent as JSON
//   body     a string or Buffer sent as is
//   chunks   an array of strings or Buffers written one by one, each
//            handed to the network before the next
//   gates    gates from `gate()`: the chunked reply waits for gates[i]
//            after chunk i, so a test decides when the next chunk goes
//   destroy  true: end the connection after the chunks, mid-body
//   hangUp   true: close the connection without any answer
//   gate     a gate from `gate()`: the reply waits until it is opened
//   headers  extra response headers
// Patterns are raw paths without the query; ":name" matches one segment.
// Every request but the CORS preflights is recorded in `requests`.

import http from 'node:http';
import { waitUntil } from './wait.mjs';

export const PAGE_ORIGIN = 'arvex://localhost';

function compile(pattern) {
  const parts = pattern.split('/');
  return (pathname) => {
    const segments = pathname.split('/');
    if (segments.length !== parts.length) return null;
    const params = {};
    for (let i = 0; i < parts.length; i++) {
      if (parts[i].startsWith(':')) params[parts[i].slice(1)] = segments[i];
      else if (parts[i] !== segments[i]) return null;
    }
    return params;
  };
}

export function defaultDashboard() {
  return {
    success: true,
    stats: { total_chats: 42, successful_chats: 40, failed_chats: 2, success_rate: 95.24, average_latency_ms: 812.25 },
    summary: {
      provider_count: 3,
      online_provider_count: 2,
      enabled_provider_count: 2,
      model_count: 3,
      routing_rule_count: 2,
      service_count: 2,
      online_service_count: 2,
    },
    providers: {
      ollama: {
        status: 'online',
        enabled: true,
        latency_ms: 12,
        last_checked: '2025-01-01T10:00:00Z',
        details: { status: 'ok' },
      },
      ollama_cloud: {
        status: 'ERROR_HTTP_401',
        enabled: true,
        latency_ms: 230,
        last_checked: '2025-01-01T10:00:01Z',
        details: { error: 'Unauthorized' },
      },
      openai: { status: 'disabled', enabled: false, latency_ms: null, last_checked: '', details: {} },
    },
    services: {
      gateway: { status: 'online', description: 'HTTP gateway' },
      history: { status: 'online', description: 'Conversation store' },
    },
  };
}

export function defaultModels() {
  const GiB = 1024 ** 3;
  return [
    { name: 'llama3.2:3b', provider: 'ollama', size: Math.round(2.02 * GiB), modified_at: '2025-01-01T09:00:00Z' },
    { name: 'qwen2.5-coder:7b', provider: 'ollama', size: Math.round(4.68 * GiB), modified_at: '2025-01-02T09:00:00Z' },
    { name: 'gpt-4o-mini', provider: 'openai', size: 0, modified_at: '' },
  ];
}

export function defaultHistory() {
  return [
    {
      timestamp: '2025-01-03T12:00:00Z',
      provider: 'ollama',
      model: 'qwen2.5-coder:7b',
      route_rule: 'code keyword route',
      latency_ms: 640,
      success: true,
      prompt: 'Write a function that reverses a string in Python.',
      response: 'def reverse(text):\n    return text[::-1]',
      error: '',
    },
    {
      timestamp: '2025-01-03T12:05:00Z',
      provider: 'openai',
      model: 'gpt-4o-mini',
      route_rule: '',
      latency_ms: 120,
      success: false,
      prompt: 'Summarise this article.',
      response: '',
      error: 'HTTP 401 from upstream: invalid API key',
    },
  ];
}

function defaultRoutes(url) {
  const ok = { json: { success: true } };
  return [
    ['GET', '/dashboard', { json: defaultDashboard() }],
    [
      'GET',
      '/providers',
      {
        json: {
          success: true,
          providers: {
            ollama: { type: 'ollama', enabled: true, api_key: '', base_url: 'http://localhost:11434', built_in: true },
            ollama_cloud: {
              type: 'ollama',
              enabled: true,
              api_key: 'sk-stored-secret',
              base_url: 'https://ollama.com',
              built_in: true,
            },
            openai: {
              type: 'openai',
              enabled: false,
              api_key: '',
              base_url: 'https://api.openai.com/v1',
              built_in: true,
            },
          },
        },
      },
    ],
    ['POST', '/providers/:name', ok],
    ['DELETE', '/providers/:name', ok],
    ['GET', '/providers/:name/test', { json: { success: true, status: 'online' } }],
    ['GET', '/models', { json: { success: true, models: defaultModels() } }],
    [
      'GET',
      '/routing',
      {
        json: {
          success: true,
          rules: [
            {
              name: 'code keyword route',
              enabled: true,
              priority: 10,
              match_type: 'keyword',
              keyword: 'code',
              max_length: 1000000,
              provider: 'ollama',
              model: 'qwen2.5-coder:7b',
            },
            {
              name: 'short',
              enabled: false,
              priority: 50,
              match_type: 'length',
              keyword: '',
              max_length: 200,
              provider: 'openai',
              model: 'gpt-4o-mini',
            },
          ],
        },
      },
    ],
    ['POST', '/routing', ok],
    [
      'POST',
      '/routing/evaluate',
      { json: { provider: 'ollama', model: 'qwen2.5-coder:7b', rule: 'code keyword route' } },
    ],
    ['POST', '/routing/:rule/toggle', ok],
    ['DELETE', '/routing', ok],
    ['DELETE', '/routing/:rule', ok],
    ['GET', '/api-settings', { json: { host: '127.0.0.1', port: Number(new URL(url).port), base_url: url } }],
    ['POST', '/api-settings', ok],
    ['GET', '/network-info', { json: { lan_url: 'http://192.168.1.20:8000' } }],
    ['GET', '/status', { json: { status: 'running', version: 'test', uptime_seconds: 12 } }],
    [
      'GET',
      '/logs/:log',
      { json: { success: true, entries: ['2025-01-03 12:00:00 INFO started', '2025-01-03 12:00:01 INFO ready'] } },
    ],
    ['GET', '/history', { json: { success: true, entries: defaultHistory() } }],
    ['DELETE', '/history', ok],
    [
      'GET',
      '/usage',
      {
        json: {
          success: true,
          range: '24h',
          bucket_seconds: 3600,
          series: [{ group: 'all', buckets: [] }],
          totals: { requests: 0, failures: 0, prompt_tokens: 0, completion_tokens: 0 },
        },
      },
    ],
    ['GET', '/access-keys', { json: { success: true, keys: [] } }],
    ['POST', '/chat', { json: { success: true, response: 'Hello!' } }],
    ['POST', '/chat/stream', { chunks: ['Hello', ' from', ' the fake gateway.'] }],
  ];
}

export function gate() {
  let open;
  const promise = new Promise((resolve) => {
    open = resolve;
  });
  return { promise, open };
}

export async function startFakeGateway({ origin = PAGE_ORIGIN } = {}) {
  const requests = [];
  const preflights = [];
  let routes = [];
  let defaults = [];
  const counts = new Map();
  const sockets = new Set();

  function cors(req) {
    const headers = { Vary: 'Origin' };
    if (req.headers.origin === origin) headers['Access-Control-Allow-Origin'] = origin;
    return headers;
  }

  async function reply(req, res, plan) {
    if (plan.gate) await plan.gate.promise;
    if (res.destroyed) return;
    if (plan.hangUp) {
      req.socket.destroy();
      return;
    }
    const headers = { ...cors(req), ...(plan.headers || {}) };
    const status = plan.status ?? 200;
    if (plan.chunks) {
      res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', ...headers });
      res.flushHeaders();
      const closed = new Promise((resolve) => res.once('close', resolve));
      for (const [index, chunk] of plan.chunks.entries()) {
        if (res.destroyed) return;
        await Promise.race([new Promise((resolve) => res.write(chunk, resolve)), closed]);
        if (plan.gates?.[index]) await plan.gates[index].promise;
      }
      if (plan.destroy) {
        // End our side after the written pieces rather than close the
        // socket: a close can answer with a reset, which may discard them in
        // the client's receive queue. The body stops short of its end.
        res.socket?.end();
        return;
      }
      res.end();
      return;
    }
    let body = '';
    if (plan.json !== undefined) {
      body = JSON.stringify(plan.json);
      headers['Content-Type'] = 'application/json';
    } else if (plan.body !== undefined) {
      body = plan.body;
    }
    res.writeHead(status, headers);
    res.end(body);
  }

  function find(method, pathname) {
    for (const list of [routes, defaults]) {
      for (const route of list) {
        if (route.method !== method) continue;
        const params = route.match(pathname);
        if (params) return { route, params };
      }
    }
    return null;
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > 8 * 1024 * 1024) req.destroy();
      else chunks.push(chunk);
    });
    req.on('end', async () => {
      const parsed = new URL(req.url, 'http://127.0.0.1');
      if (req.method === 'OPTIONS') {
        preflights.push({ path: req.url, headers: req.headers });
        res.writeHead(204, {
          ...cors(req),
          'Access-Control-Allow-Methods': 'GET, POST, DELETE, OPTIONS',
          'Access-Control-Allow-Headers': 'Content-Type, Authorization',
          'Access-Control-Max-Age': '0',
        });
        res.end();
        return;
      }
      const rawBody = Buffer.concat(chunks).toString('utf8');
      let body = rawBody;
      if (rawBody && String(req.headers['content-type'] || '').includes('application/json')) {
        try {
          body = JSON.parse(rawBody);
        } catch {
          body = rawBody;
        }
      }
      const record = {
        method: req.method,
        path: req.url,
        pathname: parsed.pathname,
        query: Object.fromEntries(parsed.searchParams),
        search: parsed.search,
        headers: req.headers,
        body,
        rawBody,
      };
      requests.push(record);
      const found = find(req.method, parsed.pathname);
      if (!found) {
        res.writeHead(404, { ...cors(req), 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ success: false, error: `No route for ${req.method} ${parsed.pathname}` }));
        return;
      }
      const count = (counts.get(found.route) || 0) + 1;
      counts.set(found.route, count);
      const plan =
        typeof found.route.reply === 'function' ? found.route.reply(record, count, found.params) : found.route.reply;
      try {
        await reply(req, res, plan || {});
      } catch {
        res.destroy();
      }
    });
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  const url = `http://127.0.0.1:${port}`;

  function makeRoute(method, pattern, replyPlan) {
    return { method, match: compile(pattern), reply: replyPlan };
  }
  defaults = defaultRoutes(url).map(([method, pattern, plan]) => makeRoute(method, pattern, plan));

  const fake = {
    url,
    port,
    requests,
    preflights,
    // Newer routes win over older ones and over the defaults.
    route(method, pattern, replyPlan) {
      routes.unshift(makeRoute(method, pattern, replyPlan));
      return fake;
    },
    reset() {
      routes = [];
      counts.clear();
      requests.length = 0;
      preflights.length = 0;
    },
    // Requests other than the preflights, optionally only those matching.
    calls(method, pathname) {
      return requests.filter((r) => (!method || r.method === method) && (!pathname || r.pathname === pathname));
    },
    // The first recorded request matching `predicate`, once there is one.
    waitFor(predicate, { timeoutMs = 10000, what = 'a request' } = {}) {
      return waitUntil(() => requests.find(predicate), {
        timeout: timeoutMs,
        interval: 20,
        message: () =>
          `${what} at the fake gateway; it got ${JSON.stringify(requests.map((r) => `${r.method} ${r.path}`))}`,
      });
    },
    async close() {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
  return fake;
}
