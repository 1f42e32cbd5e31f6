// Child processes of the node tests and benchmarks: commands run to
// completion in a bounded time, long-running ones whose output can be waited
// on, and whole process groups. Every child started here (or handed to
// track()) that is still running when the test process exits is killed, so a
// failing test never leaves one behind.

import { spawn } from 'node:child_process';
import { withTimeout } from './wait.mjs';

const KILL_GRACE_MS = 5_000;

// What to kill at exit: one function per running child.
const reapers = new Set();

process.on('exit', reap);

// Registers a function that ends something still running (a child, a
// server started through another program); returns what unregisters it.
export function addReaper(kill) {
  reapers.add(kill);
  return () => reapers.delete(kill);
}

// Kills every tracked child that is still running, now.
export function reap() {
  for (const kill of reapers) {
    try {
      kill();
    } catch {
      // already gone
    }
  }
}

// Registers `child` for the reaper until it exits; `group` kills its whole
// process group (a child spawned detached leads one).
export function track(child, { group = false } = {}) {
  const kill = group ? () => process.kill(-child.pid, 'SIGKILL') : () => child.kill('SIGKILL');
  if (child.pid === undefined) return child; // never started; its 'error' says why
  const untrack = addReaper(kill);
  child.once('exit', untrack);
  child.once('error', untrack);
  return child;
}

// Runs a command to completion; never rejects for a non-zero exit, so the
// caller can assert on code and output. Killed after timeoutMs.
export function run(command, args, { cwd, env, input, timeoutMs = 120_000 } = {}) {
  return new Promise((resolve, reject) => {
    // Standard input is a pipe only when there is something to feed; a
    // command that exits before reading it must not fail the test with EPIPE.
    const stdin = input === undefined ? 'ignore' : 'pipe';
    const child = track(spawn(command, args, { cwd, env: env ?? process.env, stdio: [stdin, 'pipe', 'pipe'] }));
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', (error) => {
      clearTimeout(timer);
      reject(new Error(`cannot run ${command}: ${error.message}`));
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr, output: stdout + stderr });
    });
    if (child.stdin) {
      child.stdin.on('error', () => {});
      child.stdin.end(input);
    }
  });
}

// A command that must succeed: resolves with its standard output.
export async function check(command, args, options) {
  const result = await run(command, args, options);
  if (result.code !== 0) {
    throw new Error(`${command} ${args.join(' ')} exited with ${result.code ?? result.signal}:\n${result.output}`);
  }
  return result.stdout;
}

// A process left running. waitFor() resolves with the first match of a
// pattern in its output (stdout and stderr together), or rejects when the
// process exits or the time runs out first.
export function start(command, args, { env, cwd } = {}) {
  const child = track(spawn(command, args, { env: env ?? process.env, cwd, stdio: ['pipe', 'pipe', 'pipe'] }));
  let output = '';
  const watchers = new Set();
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      resolve({ code, signal });
      for (const watcher of watchers) watcher.fail(new Error(`${command} exited (${code ?? signal}) first`));
    });
  });
  child.on('error', (error) => {
    for (const watcher of watchers) watcher.fail(error);
  });
  const feed = (text) => {
    output += text;
    for (const watcher of watchers) watcher.test();
  };
  child.stdout.setEncoding('utf8').on('data', feed);
  child.stderr.setEncoding('utf8').on('data', feed);

  return {
    child,
    exited,
    get output() {
      return output;
    },
    waitFor(pattern, what, timeoutMs = 20_000) {
      return new Promise((resolve, reject) => {
        const watcher = {
          test() {
            const match = pattern.exec(output);
            if (match) finish(() => resolve(match));
          },
          fail(error) {
            finish(() => reject(new Error(`waiting for ${what}: ${error.message}\noutput:\n${output}`)));
          },
        };
        const timer = setTimeout(() => watcher.fail(new Error('timed out')), timeoutMs);
        function finish(settle) {
          clearTimeout(timer);
          watchers.delete(watcher);
          settle();
        }
        watchers.add(watcher);
        if (child.exitCode !== null || child.signalCode !== null) watcher.fail(new Error('it had exited'));
        else watcher.test();
      });
    },
    // Resolves to { code, signal } once it exits by itself; rejects after timeoutMs.
    exit(what, timeoutMs = 20_000) {
      let timer;
      const late = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${what}: still running\noutput:\n${output}`)), timeoutMs);
      });
      return Promise.race([exited, late]).finally(() => clearTimeout(timer));
    },
    // SIGTERM, then SIGKILL after a grace period; resolves to { code, signal }.
    async stop(graceMs = 10_000) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
      const result = await exited;
      clearTimeout(timer);
      return result;
    },
  };
}

// A child process in its own process group, with the tail of its output
// kept for error messages and a bounded stop of the whole group.
export function spawnGroup(command, args, options = {}) {
  const child = track(spawn(command, args, { ...options, detached: true, stdio: ['ignore', 'pipe', 'pipe'] }), {
    group: true,
  });
  let output = '';
  const keep = (chunk) => {
    output = (output + chunk.toString()).slice(-8000);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  // Resolves once the process has exited and its output has been read, or
  // shortly after exit when its own children still hold the pipes open.
  const closed = new Promise((resolve) => child.once('close', resolve));
  const exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      withTimeout(closed, 1000, 'output pipes closing')
        .catch(() => {})
        .then(() => resolve({ code, signal }));
    });
    child.once('error', (error) => resolve({ code: null, signal: null, error }));
  });
  let exitInfo = null;
  exited.then((info) => {
    exitInfo = info;
  });
  const signalGroup = (signal) => {
    try {
      process.kill(-child.pid, signal);
    } catch {
      // The group is gone already.
    }
  };
  return {
    child,
    exited,
    output: () => output,
    hasExited: () => exitInfo !== null,
    // SIGTERM to the group, then SIGKILL after a grace period.
    async stop() {
      if (child.pid === undefined) return exited;
      signalGroup('SIGTERM');
      const done = await withTimeout(exited, KILL_GRACE_MS, 'exit after SIGTERM').then(
        () => true,
        () => false,
      );
      if (!done) signalGroup('SIGKILL');
      // The leader may be gone while other members of the group linger.
      signalGroup('SIGKILL');
      return exited;
    },
  };
}
