// The one bounded wait of the node tests and benchmarks: poll a condition
// until it holds. Tests wait for what they need to see, never for
// a fixed time; every wait ends, at the latest with an error that says what
// did not happen and what was last seen instead.

const DEFAULT_TIMEOUT_MS = 10_000;
const DEFAULT_INTERVAL_MS = 25;

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A fixed pause, for the benchmarks' pacing only: tests wait for events
// (waitUntil below).
export const sleep = pause;

function describe(value) {
  if (value === undefined) return 'undefined';
  try {
    const text = JSON.stringify(value);
    return text.length > 2000 ? `${text.slice(0, 2000)}...` : text;
  } catch {
    return String(value);
  }
}

// Calls `check` (may be async) until it gives a truthy value, and returns
// that value. An error thrown by `check` ends the wait at once.
//   timeout   how long to keep trying, in ms
//   interval  the pause between two tries, in ms
//   message   what is awaited: a string, or a function of the last value
//             for a message that shows the state reached
export async function waitUntil(
  check,
  { timeout = DEFAULT_TIMEOUT_MS, interval = DEFAULT_INTERVAL_MS, message = 'a condition' } = {},
) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() >= deadline) {
      const what = typeof message === 'function' ? message(value) : `${message} (last value ${describe(value)})`;
      throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    }
    await pause(interval);
  }
}

// Rejects with `what` when `promise` has not settled within `ms`.
export async function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}
