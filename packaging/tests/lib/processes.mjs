// Processes for the packaging tests: commands run to completion with a
// bounded time, and long-running ones whose output can be waited on. Every
// process still running when the test process exits is killed.

import { spawn } from 'node:child_process';
import net from 'node:net';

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

// Runs a command to completion; never rejects for a non-zero exit, so the
// caller can assert on code and output. Killed after timeoutMs.
export function run(command, args, { cwd, env, input, timeoutMs = 120_000 } = {}) {
  return new Promise((resolve, reject) => {
    // Standard input is a pipe only when there is something to feed; a
    // command that exits before reading it must not fail the test with EPIPE.
    const stdin = input === undefined ? 'ignore' : 'pipe';
    const child = spawn(command, args, { cwd, env: env ?? process.env, stdio: [stdin, 'pipe', 'pipe'] });
    running.add(child);
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', (error) => {
      clearTimeout(timer);
      running.delete(child);
      reject(new Error(`cannot run ${command}: ${error.message}`));
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      running.delete(child);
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
  const child = spawn(command, args, { env: env ?? process.env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
  running.add(child);
  let output = '';
  const watchers = new Set();
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      running.delete(child);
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

// A loopback port that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}
