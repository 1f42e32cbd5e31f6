// Starts the real gateway binary for an integration test: a fresh temporary
// data dir, loopback, an ephemeral port. Resolves once the gateway prints
// the address it listens on.
//
//   const gw = await startGateway();            // or startGateway({ dataDir, args, env })
//   const res = await fetch(`${gw.url}/status`);
//   await gw.stop();                            // SIGTERM, waits for the exit
//
// stop() and kill() remove the data dir unless it was passed in (keepDataDir
// keeps it too, for restarts). dataDir null passes no --data-dir at all, so
// the gateway picks its default (set XDG_DATA_HOME through env). Every gateway still running when the test
// process exits is killed, so a failing test never leaves one behind.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const gatewayBinary =
  process.env.QZ_GATEWAY_BIN || path.join(repoRoot, 'build', 'qz_arvex_gateway');

const LISTEN_LINE = /listening on (http:\/\/(\S+):(\d+))\s*$/m;
const running = new Set();

process.on('exit', () => {
  for (const child of running) {
    try {
      child.kill('SIGKILL');
    } catch {
      // already gone
    }
  }
});

export function makeDataDir(prefix = 'qz-gateway-test-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export async function startGateway({
  dataDir,
  keepDataDir = false,
  host = '127.0.0.1',
  port = 0,
  args = [],
  env = {},
  startTimeoutMs = 20000,
  binary = gatewayBinary,
} = {}) {
  const ownDir = dataDir === undefined;
  const dir = ownDir ? makeDataDir() : dataDir;
  const argv = dir === null ? [] : ['--data-dir', dir];
  if (host !== null) argv.push('--host', host);
  if (port !== null) argv.push('--port', String(port));
  argv.push(...args);

  const child = spawn(binary, argv, {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  running.add(child);
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');

  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      running.delete(child);
      resolve({ code, signal });
    });
  });

  const cleanup = () => {
    if (ownDir && !keepDataDir) fs.rmSync(dir, { recursive: true, force: true });
  };

  const listening = new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`gateway did not report its address in time\nstdout: ${stdout}\nstderr: ${stderr}`));
    }, startTimeoutMs);
    child.stdout.on('data', (text) => {
      stdout += text;
      const m = LISTEN_LINE.exec(stdout);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1], port: Number(m[3]) });
      }
    });
    child.stderr.on('data', (text) => {
      stderr += text;
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`gateway exited (code ${code}, signal ${signal}) before listening\nstderr: ${stderr}`));
    });
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(new Error(`cannot start ${gatewayBinary}: ${err.message}`));
    });
  });

  let address;
  try {
    address = await listening;
  } catch (err) {
    cleanup();
    throw err;
  }

  const gateway = {
    ...address,
    dataDir: dir,
    process: child,
    exited,
    get stdout() {
      return stdout;
    },
    get stderr() {
      return stderr;
    },
    // SIGTERM and wait; SIGKILL after a grace period so a hung gateway
    // cannot hang the test run. Resolves to { code, signal }.
    async stop({ graceMs = 10000 } = {}) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
      const result = await exited;
      clearTimeout(timer);
      cleanup();
      return result;
    },
    async kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      const result = await exited;
      cleanup();
      return result;
    },
  };
  return gateway;
}

// Runs the binary to completion (for flag errors and --help).
export function runGateway(args, { env = {}, timeoutMs = 20000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(gatewayBinary, args, {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    running.add(child);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      running.delete(child);
      resolve({ code, signal, stdout, stderr });
    });
  });
}
