// Child processes of a benchmark run, waiting on them, and free loopback ports.
import { spawn } from 'node:child_process';
import net from 'node:net';

export const children = [];

// Starts a child whose stdout and stderr gather in child.output.
export function startChild(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  children.push(child);
  child.output = '';
  child.stdout.on('data', (d) => (child.output += d));
  child.stderr.on('data', (d) => (child.output += d));
  return child;
}

export function killChildren() {
  for (const c of children) {
    if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const exited = (child) => child.exitCode !== null || child.signalCode !== null;

// Polls check() until it gives a value; fails at the timeout or, when
// `child` is given, as soon as that child has exited.
export async function waitFor(what, check, { child = null, timeoutMs = 30_000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check().catch(() => null);
    if (value) return value;
    if (child && exited(child)) throw new Error(`${what} exited: ${child.output.slice(-2000)}`);
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

export async function freePort(host = '127.0.0.1') {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, host, r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}
