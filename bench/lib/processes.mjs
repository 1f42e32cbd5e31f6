// Child processes of a benchmark run and waiting on them, on the shared test
// helpers: every child is killed when the run exits.
import { spawn } from 'node:child_process';

import { reap, track } from '#test-lib/processes.mjs';
import { waitUntil } from '#test-lib/wait.mjs';

// Starts a child whose stdout and stderr gather in child.output.
export function startChild(cmd, args, opts = {}) {
  const child = track(spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts }));
  child.output = '';
  child.stdout.on('data', (d) => (child.output += d));
  child.stderr.on('data', (d) => (child.output += d));
  return child;
}

// Kills every child still running.
export const killChildren = reap;

const exited = (child) => child.exitCode !== null || child.signalCode !== null;

// Polls check() until it gives a value; fails at the timeout or, when
// `child` is given, as soon as that child has exited.
export function waitFor(what, check, { child = null, timeoutMs = 30_000 } = {}) {
  return waitUntil(
    async () => {
      const value = await check().catch(() => null);
      if (value) return value;
      if (child && exited(child)) throw new Error(`${what} exited: ${child.output.slice(-2000)}`);
      return null;
    },
    { timeout: timeoutMs, interval: 50, message: what },
  );
}
