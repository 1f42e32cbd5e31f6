#!/usr/bin/env node
// Gateway benchmark: the same chat requests sent, side by side in one run, to
//   direct - a fake OpenAI-compatible upstream that answers at once,
//   ours   - build/qz_arvex_gateway's /v1/chat/completions in front of it,
//            and its Ollama-compatible /api/chat (streamed, time to first byte),
//   peer   - @portkey-ai/gateway 1.15.2 in front of it (installed on first use
//            into bench/.peer/, which git ignores),
// and printed as added latency, throughput, time to first byte and memory,
// with ratios. Absolute times on a shared machine mean little; the ratios
// and the differences to "direct" are the figures to read.
//
//   node bench/gateway_bench.mjs [--quick]
//
// Environment: QZ_GATEWAY_BIN (default build/qz_arvex_gateway).

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { completion, event, fastStream, modelList } from './lib/answers.mjs';
import { freePort } from '#test-lib/ports.mjs';
import { sleep } from '#test-lib/wait.mjs';
import { killChildren, startChild, waitFor } from './lib/processes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const PEER_VERSION = '1.15.2';
const quick = process.argv.includes('--quick');

// --- child mode: the fake upstream ------------------------------------------------

function serveUpstream() {
  const models = modelList(['bench-model', 'slow-stream']);
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      if (req.method === 'GET' && req.url.endsWith('/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(models) });
        return res.end(models);
      }
      if (req.method !== 'POST' || !req.url.endsWith('/chat/completions')) {
        res.writeHead(404);
        return res.end();
      }
      let body = {};
      try {
        body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch {}
      if (!body.stream) {
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(completion) });
        return res.end(completion);
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      if (body.model !== 'slow-stream') return res.end(fastStream);
      // Slow: one piece a second for 20 s, so that streams pile up.
      let n = 0;
      const timer = setInterval(() => {
        if (res.destroyed) return clearInterval(timer);
        n += 1;
        if (n > 20) {
          clearInterval(timer);
          return res.end(event({}, 'stop') + 'data: [DONE]\n\n');
        }
        res.write(event({ content: `piece ${n} ` }));
      }, 1000);
      res.write(event({ content: 'start ' }));
    });
  });
  server.keepAliveTimeout = 120_000;
  server.headersTimeout = 130_000;
  server.maxConnections = 10_000;
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${server.address().port}\n`);
  });
  process.on('SIGTERM', () => process.exit(0));
}

// --- processes --------------------------------------------------------------------

let tmpDir = null;

function cleanup() {
  killChildren();
  if (tmpDir) fs.rmSync(tmpDir, { recursive: true, force: true });
}
process.on('exit', cleanup);
process.on('SIGINT', () => {
  cleanup();
  process.exit(130);
});

// The peer's own dependency range lets npm pick a recent @hono/node-server,
// with which the peer fails every streamed answer with HTTP 500 ("TypeError:
// immutable", its issue #1389; 1.14.2 fails too on node 20). Pin one that it
// streams with.
const PEER_NODE_SERVER = '1.13.8';

function ensurePeer() {
  const peerDir = path.join(here, '.peer');
  const modules = path.join(peerDir, 'node_modules');
  const entry = path.join(modules, '@portkey-ai', 'gateway', 'build', 'start-server.js');
  const version = (name) => {
    try {
      return JSON.parse(fs.readFileSync(path.join(modules, name, 'package.json'), 'utf8')).version;
    } catch {
      return null;
    }
  };
  if (
    fs.existsSync(entry) &&
    version('@portkey-ai/gateway') === PEER_VERSION &&
    version('@hono/node-server') === PEER_NODE_SERVER
  ) {
    return entry;
  }
  console.log(`installing @portkey-ai/gateway@${PEER_VERSION} into bench/.peer (benchmark only) ...`);
  fs.mkdirSync(peerDir, { recursive: true });
  const manifest = {
    private: true,
    dependencies: { '@portkey-ai/gateway': PEER_VERSION },
    overrides: { '@hono/node-server': PEER_NODE_SERVER },
  };
  fs.writeFileSync(path.join(peerDir, 'package.json'), `${JSON.stringify(manifest, null, 2)}\n`);
  execFileSync('npm', ['install', '--no-audit', '--no-fund', '--loglevel=error'], { cwd: peerDir, stdio: 'inherit' });
  return entry;
}

function rssKb(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  } catch {
    return 0;
  }
}

// --- HTTP client ------------------------------------------------------------------

function call(target, { stream = false, agent, model } = {}) {
  const body = JSON.stringify({
    model: model ?? target.model,
    messages: [{ role: 'user', content: 'Say hello.' }],
    stream,
  });
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    let firstByte = 0n;
    const req = http.request(
      {
        host: '127.0.0.1',
        port: target.port,
        path: target.path,
        method: 'POST',
        agent,
        headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), ...target.headers },
      },
      (res) => {
        let errorText = '';
        res.on('data', (chunk) => {
          if (!firstByte) firstByte = process.hrtime.bigint();
          if (res.statusCode !== 200 && errorText.length < 500) errorText += chunk;
        });
        res.on('end', () => {
          const end = process.hrtime.bigint();
          if (res.statusCode !== 200) return reject(new Error(`${target.name}: HTTP ${res.statusCode} ${errorText}`));
          resolve({ total: Number(end - start) / 1e6, ttfb: Number((firstByte || end) - start) / 1e6 });
        });
        res.on('error', reject);
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

async function sequential(target, n, opts) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const out = [];
  for (let i = 0; i < n; i += 1) out.push(await call(target, { ...opts, agent }));
  agent.destroy();
  return out;
}

async function concurrent(target, concurrency, total, opts) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: concurrency });
  const out = [];
  let issued = 0;
  const start = process.hrtime.bigint();
  await Promise.all(
    Array.from({ length: concurrency }, async () => {
      while (issued < total) {
        issued += 1;
        out.push(await call(target, { ...opts, agent }));
      }
    }),
  );
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  agent.destroy();
  return { samples: out, rps: out.length / seconds };
}

// --- the run ----------------------------------------------------------------------

async function main() {
  const gatewayBin = process.env.QZ_GATEWAY_BIN || path.join(root, 'build', 'qz_arvex_gateway');
  if (!fs.existsSync(gatewayBin))
    throw new Error(`${gatewayBin} not found: build the gateway first (cmake --build build --target qz_arvex_gateway)`);
  const peerEntry = ensurePeer();
  tmpDir = fs.mkdtempSync(path.join(os.tmpdir(), 'gateway-bench-'));

  const upstream = startChild(process.execPath, [fileURLToPath(import.meta.url), '--serve-upstream']);
  const upPort = Number(await waitFor('the fake upstream', async () => /^(\d+)\n/.exec(upstream.output)?.[1]));
  const upBase = `http://127.0.0.1:${upPort}/v1`;

  const gwPort = await freePort();
  const gwArgs = ['--data-dir', path.join(tmpDir, 'gw'), '--host', '127.0.0.1', '--port', String(gwPort)];
  let gateway = startChild(gatewayBin, gwArgs);
  const gwUrl = `http://127.0.0.1:${gwPort}`;
  await waitFor('our gateway', async () => (await fetch(`${gwUrl}/status`)).ok, { child: gateway });
  // The slow-streams run holds 1,000 connections at once, past the default
  // limit of 512: raise it, which takes effect at the next start.
  const saved = await fetch(`${gwUrl}/api-settings`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ max_connections: 2048 }),
  });
  if (!saved.ok) throw new Error(`raising the connection limit failed: HTTP ${saved.status} ${await saved.text()}`);
  const stopped = new Promise((resolve) => gateway.once('exit', resolve));
  gateway.kill('SIGTERM');
  // A gateway that does not stop within 10 s is killed.
  if (!(await Promise.race([stopped.then(() => true), sleep(10_000).then(() => false)]))) {
    gateway.kill('SIGKILL');
    await stopped;
  }
  gateway = startChild(gatewayBin, gwArgs);
  await waitFor('our gateway, restarted', async () => (await fetch(`${gwUrl}/status`)).ok, { child: gateway });
  for (const [name, settings] of [
    ['ollama', { enabled: false }],
    ['openai', { enabled: true, base_url: upBase, api_key: 'sk-bench' }],
  ]) {
    const res = await fetch(`${gwUrl}/providers/${name}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(settings),
    });
    if (!res.ok) throw new Error(`configuring ${name} failed: HTTP ${res.status} ${await res.text()}`);
  }
  await waitFor(
    'the gateway to see the upstream',
    async () => (await (await fetch(`${gwUrl}/providers/openai/test`)).json()).success,
  );

  const peerPort = await freePort();
  const peer = startChild(process.execPath, [peerEntry, `--port=${peerPort}`, '--headless'], { cwd: tmpDir });
  await waitFor('the peer gateway', async () => {
    const r = await fetch(`http://127.0.0.1:${peerPort}/v1/models`).catch(() => null);
    return r !== null;
  });

  const auth = { Authorization: 'Bearer sk-bench' };
  const targets = [
    { name: 'direct', port: upPort, path: '/v1/chat/completions', headers: auth, model: 'bench-model' },
    {
      name: 'ours',
      port: gwPort,
      path: '/v1/chat/completions',
      headers: {},
      model: 'openai/bench-model',
      pid: gateway.pid,
    },
    {
      name: 'peer',
      port: peerPort,
      path: '/v1/chat/completions',
      headers: { ...auth, 'x-portkey-provider': 'openai', 'x-portkey-custom-host': upBase },
      model: 'bench-model',
      pid: peer.pid,
    },
  ];
  for (const t of targets) {
    const r = await call(t, {}).catch((err) => {
      const child = t.name === 'peer' ? peer : t.name === 'ours' ? gateway : upstream;
      throw new Error(`${err.message}\n--- its output:\n${child.output.slice(-2000)}`);
    });
    if (!(r.total >= 0)) throw new Error(`${t.name} did not answer`);
  }
  console.log(`machine: ${os.cpus().length} cores, node ${process.version}; ${quick ? 'quick run' : 'full run'}`);

  // Warm-up, then interleaved rounds so that noise hits every target alike.
  const rounds = quick ? 3 : 8;
  const perRound = quick ? 150 : 400;
  for (const t of targets) await sequential(t, 300, {});
  // The same stream through the Ollama-shaped surface: translated both ways.
  const ollamaChat = {
    name: 'ours /api/chat',
    port: gwPort,
    path: '/api/chat',
    headers: {},
    model: 'openai/bench-model',
  };
  await sequential(ollamaChat, 100, { stream: true });
  const seq = Object.fromEntries(targets.map((t) => [t.name, []]));
  const ttfb = Object.fromEntries([...targets, ollamaChat].map((t) => [t.name, []]));
  for (let r = 0; r < rounds; r += 1) {
    for (const t of targets) seq[t.name].push(...(await sequential(t, perRound, {})).map((s) => s.total));
    for (const t of [...targets, ollamaChat])
      ttfb[t.name].push(...(await sequential(t, perRound / 2, { stream: true })).map((s) => s.ttfb));
  }

  const c64 = Object.fromEntries(targets.map((t) => [t.name, { samples: [], rps: [] }]));
  const total64 = quick ? 3000 : 10000;
  for (let r = 0; r < (quick ? 1 : 2); r += 1) {
    for (const t of targets) {
      const { samples, rps } = await concurrent(t, 64, total64, {});
      c64[t.name].samples.push(...samples.map((s) => s.total));
      c64[t.name].rps.push(rps);
    }
  }

  // 1,000 concurrent slow streams against each gateway in turn.
  const rss = {};
  const streams = quick ? 300 : 1000;
  for (const t of targets.filter((x) => x.pid)) {
    const before = rssKb(t.pid);
    let peak = before;
    const sampler = setInterval(() => (peak = Math.max(peak, rssKb(t.pid))), 100);
    const agent = new http.Agent({ keepAlive: false, maxSockets: Infinity });
    const results = await Promise.allSettled(
      Array.from({ length: streams }, () =>
        call(t, { stream: true, agent, model: t.name === 'ours' ? 'openai/slow-stream' : 'slow-stream' }),
      ),
    );
    clearInterval(sampler);
    agent.destroy();
    rss[t.name] = { before, peak, ok: results.filter((x) => x.status === 'fulfilled').length };
  }

  // --- report --------------------------------------------------------------------
  const sorted = (xs) => [...xs].sort((a, b) => a - b);
  const fmt = (x) => (Number.isFinite(x) ? x.toFixed(3) : 'n/a');
  const stat = (name) => {
    const s = sorted(seq[name]);
    const c = sorted(c64[name].samples);
    const f = sorted(ttfb[name]);
    return {
      p50_1: percentile(s, 50),
      p99_1: percentile(s, 99),
      p50_64: percentile(c, 50),
      p99_64: percentile(c, 99),
      rps: c64[name].rps.reduce((a, b) => a + b, 0) / c64[name].rps.length,
      ttfb50: percentile(f, 50),
    };
  };
  const S = Object.fromEntries(targets.map((t) => [t.name, stat(t.name)]));
  const added = (name, key) => S[name][key] - S.direct[key];

  console.log('\nlatency in ms (client-measured, loopback)');
  console.log('target   p50@1    p99@1    p50@64   p99@64   req/s@64   stream TTFB p50');
  for (const t of targets) {
    const s = S[t.name];
    console.log(
      `${t.name.padEnd(8)} ${fmt(s.p50_1).padStart(7)}  ${fmt(s.p99_1).padStart(7)}  ${fmt(s.p50_64).padStart(7)}  ${fmt(s.p99_64).padStart(7)}  ${s.rps.toFixed(0).padStart(9)}  ${fmt(s.ttfb50).padStart(9)}`,
    );
  }
  console.log('\nadded over direct, ms     ours      peer     peer/ours');
  for (const [label, key] of [
    ['p50 @ concurrency 1', 'p50_1'],
    ['p99 @ concurrency 1', 'p99_1'],
    ['p50 @ concurrency 64', 'p50_64'],
    ['p99 @ concurrency 64', 'p99_64'],
    ['stream TTFB p50', 'ttfb50'],
  ]) {
    const o = added('ours', key);
    const p = added('peer', key);
    console.log(
      `${label.padEnd(24)} ${fmt(o).padStart(8)}  ${fmt(p).padStart(8)}  ${(p / Math.max(o, 0.001)).toFixed(1).padStart(8)}x`,
    );
  }
  const apiChatTtfb = percentile(sorted(ttfb[ollamaChat.name]), 50);
  console.log(
    `${'/api/chat stream TTFB p50'.padEnd(24)} ${fmt(apiChatTtfb - S.direct.ttfb50).padStart(8)}  (ours, Ollama-shaped, over the direct OpenAI stream)`,
  );
  console.log(
    `\nthroughput @64: ours/peer = ${(S.ours.rps / S.peer.rps).toFixed(2)}x, ours/direct = ${(S.ours.rps / S.direct.rps).toFixed(2)}x`,
  );
  console.log(`\n${streams} concurrent slow streams (20 s each):`);
  for (const [name, r] of Object.entries(rss)) {
    console.log(
      `  ${name.padEnd(5)} RSS before ${(r.before / 1024).toFixed(1)} MB, peak ${(r.peak / 1024).toFixed(1)} MB, completed ${r.ok}/${streams}`,
    );
  }
  if (rss.ours && rss.peer) console.log(`  peak RSS peer/ours = ${(rss.peer.peak / rss.ours.peak).toFixed(2)}x`);

  console.log('\ngoals:');
  const goal = (ok, text) => console.log(`  [${ok ? 'met' : 'MISSED'}] ${text}`);
  goal(
    added('ours', 'p50_1') < 0.2,
    `added p50 latency at concurrency 1 under 0.2 ms (measured ${fmt(added('ours', 'p50_1'))} ms)`,
  );
  goal(
    S.ours.rps >= 5 * S.peer.rps,
    `throughput at 64 at least 5x the peer's (measured ${(S.ours.rps / S.peer.rps).toFixed(2)}x)`,
  );
  if (rss.ours) {
    goal(
      rss.ours.peak < 100 * 1024 && streams >= 1000 && rss.ours.ok === streams,
      `${streams} concurrent streams all completed within 100 MB RSS (peak ${(rss.ours.peak / 1024).toFixed(1)} MB, completed ${rss.ours.ok}/${streams})`,
    );
  }
  cleanup();
}

// --- entry: the fake upstream child, or the run ----------------------------------

if (process.argv[2] === '--serve-upstream') {
  serveUpstream();
} else {
  main().catch((err) => {
    console.error(`benchmark failed: ${err.stack || err}`);
    process.exitCode = 1;
    cleanup();
  });
}
