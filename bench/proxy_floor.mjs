#!/usr/bin/env node
// The gateway against a production reverse proxy's floor, in one run:
//   direct - an nginx that answers every chat at once with a fixed body
//            (a chat.completion, or a server-sent-event stream),
//   nginx  - a second nginx, proxy_pass with upstream keep-alive, in front of it,
//   ours   - the gateway's /v1/chat/completions in front of the same upstream,
// each loaded by wrk on one thread: at concurrency 1 for the latency each
// proxy adds (its p50 minus direct's p50) and at concurrency 64 for
// throughput, for whole JSON answers and for streamed ones. Rounds are
// interleaved so that noise from a shared machine hits every target alike,
// and the medians over the rounds are compared as ratios:
//   added p50 of ours / added p50 of nginx  (goal: at most 2)
//   req/s of ours / req/s of nginx          (goal: at least 0.8)
// The nginx proxy gets as many workers as the gateway has event loops. A
// fast machine lets every target outrun wrk's one thread at concurrency 64,
// and then the throughput ratio says only that: so each of those runs also
// reads the CPU time the proxy spent, from /proc, and the report gives the
// CPU per request of ours beside nginx's, and says when wrk was the limit.
//
//   node bench/proxy_floor.mjs [--quick]
//
// Environment: QZ_GATEWAY_BIN (default build/qz_arvex_gateway). nginx and
// wrk come from Debian (nginx-light, wrk); when missing they are installed
// here with apt-get, for the benchmark only. Everything listens on
// 127.0.0.1 on free ports and is stopped at the end.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { completion, fastStream, modelList } from './lib/answers.mjs';
import { childrenOf, statFields } from './lib/proc.mjs';
import { freePort } from '#test-lib/ports.mjs';
import { killChildren, startChild, waitFor } from './lib/processes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const quick = process.argv.includes('--quick');
const HOST = '127.0.0.1';
// The gateway runs one event loop per core, at least 2 and at most 4.
const LOOPS = Math.min(Math.max(os.cpus().length, 2), 4);
// Below this multiple of a proxy's req/s, direct's own rate says that wrk,
// not the proxy, set the pace.
const WRK_BOUND = 1.25;

// --- tools ----------------------------------------------------------------------

function onPath(tool) {
  const dirs = (process.env.PATH || '').split(':').concat(['/usr/sbin', '/sbin']);
  for (const dir of dirs) {
    const file = path.join(dir, tool);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {}
  }
  return null;
}

function ensureTools() {
  if (onPath('nginx') && onPath('wrk')) return { nginx: onPath('nginx'), wrk: onPath('wrk') };
  console.log('installing nginx-light and wrk from Debian (benchmark only) ...');
  const asRoot = process.getuid?.() === 0 ? [] : ['sudo'];
  const run = (args) => execFileSync(asRoot[0] ?? args[0], asRoot.length ? args : args.slice(1), { stdio: 'inherit' });
  run(['apt-get', 'update']);
  run(['apt-get', 'install', '-y', '--no-install-recommends', 'nginx-light', 'wrk']);
  const tools = { nginx: onPath('nginx'), wrk: onPath('wrk') };
  if (!tools.nginx || !tools.wrk) throw new Error('nginx or wrk still missing after apt-get install');
  return tools;
}

// --- the fixed answers ----------------------------------------------------------

const models = modelList(['bench-model']);

// A quoted nginx string: the bodies hold no single quote or '$'.
function quoted(text) {
  if (/['$\\]/.test(text)) throw new Error('a fixed body needs quoting that this bench does not do');
  return `'${text.replace(/\n/g, '\\n')}'`;
}

function nginxConfig(dir, body, workers = 2) {
  return `daemon off;
worker_processes ${workers};
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
${body}
}
`;
}

function upstreamConfig(dir, port) {
  return nginxConfig(
    dir,
    `  server {
    listen ${HOST}:${port} reuseport;
    location = /v1/chat/completions { default_type application/json; return 200 ${quoted(completion)}; }
    location = /sse/v1/chat/completions { default_type text/event-stream; return 200 ${quoted(fastStream)}; }
    location ~ ^(/sse)?/v1/models$ { default_type application/json; return 200 ${quoted(models)}; }
    location / { return 404; }
  }`,
  );
}

// The floor: a plain reverse proxy with a pool of kept-alive upstream connections.
function proxyConfig(dir, port, upstreamPort) {
  return nginxConfig(
    dir,
    `  upstream floor_upstream {
    server ${HOST}:${upstreamPort};
    keepalive 128;
    keepalive_requests 1000000;
  }
  server {
    listen ${HOST}:${port} reuseport;
    location / {
      proxy_pass http://floor_upstream;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }`,
    LOOPS,
  );
}

// --- processes --------------------------------------------------------------------

let tmpDir = null;

const nginxMasters = [];
function cleanup() {
  // A killed nginx master leaves its workers running (and listening), and a
  // live one replaces a killed worker: list the workers, kill the masters,
  // then the workers.
  const workers = nginxMasters.splice(0).flatMap((master) => childrenOf(master));
  killChildren();
  for (const worker of workers) {
    try {
      process.kill(worker, 'SIGKILL');
    } catch {}
  }
  if (tmpDir) fs.rmSync(tmpDir, { recursive: true, force: true });
  tmpDir = null;
}

process.on('exit', cleanup);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    cleanup();
    process.exit(130);
  });
}

// Stops a child with SIGTERM and waits (bounded) for it to exit.
function stopChild(child, timeoutMs = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

async function startNginx(nginx, name, config) {
  const dir = path.join(tmpDir, name);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'nginx.conf'), config(dir));
  const child = startChild(nginx, ['-p', dir, '-c', path.join(dir, 'nginx.conf')]);
  nginxMasters.push(child.pid);
  return child;
}

// --- load -------------------------------------------------------------------------

const UNITS = { us: 1e-3, ms: 1, s: 1000 };
const TICK_MS = 1000 / Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

// User and system time of a process and of its children still running
// (nginx's workers), in ms.
function cpuMs(pid) {
  let ticks = 0;
  for (const one of [pid, ...childrenOf(pid)]) {
    try {
      const fields = statFields(one);
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // Gone meanwhile.
    }
  }
  return ticks * TICK_MS;
}

function parseWrk(text) {
  const p50 = /^\s*50%\s+([\d.]+)(us|ms|s)\s*$/m.exec(text);
  const rps = /^Requests\/sec:\s+([\d.]+)/m.exec(text);
  if (!p50 || !rps) throw new Error(`cannot read wrk's output:\n${text}`);
  const requests = /^\s*(\d+) requests in/m.exec(text);
  const non2xx = /Non-2xx or 3xx responses:\s+(\d+)/.exec(text);
  const errors = /Socket errors:\s+connect (\d+), read (\d+), write (\d+), timeout (\d+)/.exec(text);
  return {
    p50: Number(p50[1]) * UNITS[p50[2]],
    rps: Number(rps[1]),
    requests: requests ? Number(requests[1]) : 0,
    bad: (non2xx ? Number(non2xx[1]) : 0) + (errors ? errors.slice(1).reduce((a, b) => a + Number(b), 0) : 0),
  };
}

function wrkScript(target, stream) {
  const file = path.join(tmpDir, `${target.name}-${stream ? 'stream' : 'json'}.lua`);
  const body = JSON.stringify({
    model: target.model(stream),
    messages: [{ role: 'user', content: 'Say hello.' }],
    stream,
  });
  fs.writeFileSync(
    file,
    `wrk.method = "POST"\nwrk.body = ${JSON.stringify(body)}\nwrk.headers["Content-Type"] = "application/json"\n` +
      `wrk.headers["Authorization"] = "Bearer sk-bench"\n`,
  );
  return file;
}

async function runWrk(wrk, target, stream, connections, seconds) {
  const url = `http://${HOST}:${target.port}${target.path(stream)}`;
  const before = target.pid ? cpuMs(target.pid) : 0;
  const child = startChild(wrk, [
    '-t1',
    `-c${connections}`,
    `-d${seconds}s`,
    '--latency',
    '-s',
    wrkScript(target, stream),
    url,
  ]);
  const code = await new Promise((r) => child.once('exit', (c) => r(c)));
  if (code !== 0) throw new Error(`wrk against ${target.name} failed (${code}):\n${child.output}`);
  const result = parseWrk(child.output);
  // CPU per request, in µs; the warm-up's few requests are not counted.
  result.cpu = target.pid && result.requests ? ((cpuMs(target.pid) - before) * 1000) / result.requests : 0;
  return result;
}

// --- the run ----------------------------------------------------------------------

async function configureGateway(gwUrl, upBase) {
  for (const [name, settings] of [
    ['ollama', { enabled: false }],
    ['openai', { enabled: true, base_url: `${upBase}/v1`, api_key: 'sk-bench' }],
    ['sse', { type: 'openai', enabled: true, base_url: `${upBase}/sse/v1`, api_key: 'sk-bench' }],
  ]) {
    const res = await fetch(`${gwUrl}/providers/${name}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(settings),
    });
    if (!res.ok) throw new Error(`configuring ${name} failed: HTTP ${res.status} ${await res.text()}`);
  }
  for (const name of ['openai', 'sse']) {
    await waitFor(
      `the gateway to see ${name}`,
      async () => (await (await fetch(`${gwUrl}/providers/${name}/test`)).json()).success,
    );
  }
}

// One request through each target, its answer checked, before any load.
async function check(target, stream) {
  const res = await fetch(`http://${HOST}:${target.port}${target.path(stream)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: 'Bearer sk-bench' },
    body: JSON.stringify({ model: target.model(stream), messages: [{ role: 'user', content: 'Say hello.' }], stream }),
  });
  const text = await res.text();
  const ok =
    res.status === 200 &&
    (stream ? text.includes('upstream.') && text.includes('[DONE]') : JSON.parse(text).choices?.[0]?.message?.content);
  if (!ok) throw new Error(`${target.name} ${stream ? 'stream' : 'json'}: HTTP ${res.status} ${text.slice(0, 500)}`);
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function main() {
  const gatewayBin = process.env.QZ_GATEWAY_BIN || path.join(root, 'build', 'qz_arvex_gateway');
  if (!fs.existsSync(gatewayBin))
    throw new Error(`${gatewayBin} not found: build the gateway first (cmake --build build --target qz_arvex_gateway)`);
  const { nginx, wrk } = ensureTools();
  tmpDir = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-floor-'));

  const upPort = await freePort(HOST);
  const upstream = await startNginx(nginx, 'upstream', (dir) => upstreamConfig(dir, upPort));
  const upBase = `http://${HOST}:${upPort}`;
  await waitFor('the upstream nginx', async () => (await fetch(`${upBase}/v1/models`)).ok, { child: upstream });

  const proxyPort = await freePort(HOST);
  const proxy = await startNginx(nginx, 'proxy', (dir) => proxyConfig(dir, proxyPort, upPort));
  await waitFor('the proxy nginx', async () => (await fetch(`http://${HOST}:${proxyPort}/v1/models`)).ok, {
    child: proxy,
  });

  const gwPort = await freePort(HOST);
  const gateway = startChild(gatewayBin, [
    '--data-dir',
    path.join(tmpDir, 'gw'),
    '--host',
    HOST,
    '--port',
    String(gwPort),
  ]);
  const gwUrl = `http://${HOST}:${gwPort}`;
  await waitFor('our gateway', async () => (await fetch(`${gwUrl}/status`)).ok, { child: gateway });
  await configureGateway(gwUrl, upBase);

  const upstreamPath = (stream) => (stream ? '/sse/v1/chat/completions' : '/v1/chat/completions');
  const targets = [
    { name: 'direct', port: upPort, path: upstreamPath, model: () => 'bench-model' },
    { name: 'nginx', port: proxyPort, pid: proxy.pid, path: upstreamPath, model: () => 'bench-model' },
    {
      name: 'ours',
      port: gwPort,
      pid: gateway.pid,
      path: () => '/v1/chat/completions',
      model: (stream) => (stream ? 'sse/bench-model' : 'openai/bench-model'),
    },
  ];
  for (const t of targets) {
    for (const stream of [false, true]) await check(t, stream);
  }

  const kinds = [
    { name: 'JSON', stream: false },
    { name: 'streamed', stream: true },
  ];
  const rounds = quick ? 1 : 3;
  const seconds = quick ? 2 : 5;
  console.log(`gateway: ${LOOPS} event loops; nginx proxy: ${LOOPS} workers`);
  console.log(
    `machine: ${os.cpus().length} cores, load ${os
      .loadavg()
      .map((x) => x.toFixed(2))
      .join(' ')}; ${rounds} round(s) of ${seconds} s per run; ${quick ? 'quick run' : 'full run'}`,
  );
  for (const t of targets) {
    for (const k of kinds) await runWrk(wrk, t, k.stream, 8, 1); // warm-up
  }

  const results = {}; // kind -> target -> { p50s, rpss, bad }
  for (const k of kinds)
    results[k.name] = Object.fromEntries(targets.map((t) => [t.name, { p50: [], rps: [], cpu: [], bad: 0 }]));
  for (let r = 0; r < rounds; r += 1) {
    for (const k of kinds) {
      for (const t of targets) {
        const one = await runWrk(wrk, t, k.stream, 1, seconds);
        const many = await runWrk(wrk, t, k.stream, 64, seconds);
        const slot = results[k.name][t.name];
        slot.p50.push(one.p50);
        slot.rps.push(many.rps);
        slot.cpu.push(many.cpu);
        slot.bad += one.bad + many.bad;
      }
    }
  }
  const loadAfter = os
    .loadavg()
    .map((x) => x.toFixed(2))
    .join(' ');
  await stopChild(gateway);
  await stopChild(proxy);
  await stopChild(upstream);

  // --- report --------------------------------------------------------------------
  const us = (ms) => `${(ms * 1000).toFixed(0)} µs`;
  const goals = [];
  for (const k of kinds) {
    const s = Object.fromEntries(
      targets.map((t) => {
        const r = results[k.name][t.name];
        return [t.name, { p50: median(r.p50), rps: median(r.rps), cpu: median(r.cpu), bad: r.bad }];
      }),
    );
    console.log(`\n${k.name} /v1/chat/completions          p50 @1    added p50    req/s @64  CPU/req @64   failed`);
    for (const t of targets) {
      const added = t.name === 'direct' ? '' : us(s[t.name].p50 - s.direct.p50);
      const cpu = t.pid ? `${s[t.name].cpu.toFixed(1)} µs` : '';
      console.log(
        `  ${t.name.padEnd(34)} ${us(s[t.name].p50).padStart(8)}  ${added.padStart(10)}  ${s[t.name].rps.toFixed(0).padStart(10)}  ${cpu.padStart(11)}   ${String(s[t.name].bad).padStart(6)}`,
      );
    }
    const fastest = Math.max(s.ours.rps, s.nginx.rps);
    if (s.direct.rps < WRK_BOUND * fastest) {
      console.log(
        `  wrk's one thread set the pace at 64 (direct ${s.direct.rps.toFixed(0)} req/s): read the CPU per request, ours/nginx ${(s.ours.cpu / s.nginx.cpu).toFixed(2)}x`,
      );
    }
    const addedOurs = s.ours.p50 - s.direct.p50;
    const addedNginx = Math.max(s.nginx.p50 - s.direct.p50, 0.001);
    const latencyRatio = addedOurs / addedNginx;
    const throughputRatio = s.ours.rps / s.nginx.rps;
    const clean = s.ours.bad === 0;
    goals.push([
      latencyRatio <= 2 && clean,
      `${k.name}: added p50 at concurrency 1 at most 2x nginx's (measured ${latencyRatio.toFixed(2)}x: ${us(addedOurs)} vs ${us(addedNginx)})`,
    ]);
    goals.push([
      throughputRatio >= 0.8 && clean,
      `${k.name}: throughput at concurrency 64 at least 0.8x nginx's (measured ${throughputRatio.toFixed(2)}x: ${s.ours.rps.toFixed(0)} vs ${s.nginx.rps.toFixed(0)} req/s)`,
    ]);
  }
  console.log(`\nload average after the run: ${loadAfter}`);
  console.log('goals:');
  for (const [ok, text] of goals) console.log(`  [${ok ? 'met' : 'MISSED'}] ${text}`);
  cleanup();
}

main().catch((err) => {
  console.error(`benchmark failed: ${err.stack || err}`);
  process.exitCode = 1;
  cleanup();
});
