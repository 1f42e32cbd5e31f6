// Start-up and memory of the program against the engine's floor, a bare
// window with a web view loading the same frame (build/qz_bench_reference),
// measured side by side in one run, alternating the two.
//
//   xvfb-run -a -s "-screen 0 1920x1200x24" node bench/startup.mjs [rounds]
//
// Start-up: from process start to the frame's first contentful paint.
// Memory: total PSS of the process and its WebKit children once the
// Dashboard frame has rendered.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { AUTOMATION_BINARY, BUILD_DIR, launchApp } from '#test-lib/rig.mjs';
import { sleep } from '#test-lib/wait.mjs';
import { childrenOf, descendantsOf, statFields } from './lib/proc.mjs';

const ROUNDS = Number(process.argv[2] ?? 5);
const SETTLE_MS = 1500;
const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
const PROGRAMS = [
  { name: 'qz_arvex', binary: AUTOMATION_BINARY },
  { name: 'reference', binary: path.join(BUILD_DIR, 'qz_bench_reference') },
];

function pssKiB(pid) {
  try {
    const match = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

// Wall-clock time (ms) at which `pid` started.
function processStartEpochMs(pid) {
  const startTicks = Number(statFields(pid)[19]);
  const uptimeSeconds = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  return Date.now() - (uptimeSeconds - startTicks / CLOCK_TICKS) * 1000;
}

async function measure({ binary }) {
  const app = await launchApp({ binary });
  try {
    const [pid] = childrenOf(app.driverPid);
    if (!pid) throw new Error("the program's process was not found under the driver");
    const paintEpochMs = await app.driver.wait(
      () =>
        app.driver.executeScript(
          "const p = performance.getEntriesByName('first-contentful-paint')[0];" +
            'return p ? performance.timeOrigin + p.startTime : null;',
        ),
      30_000,
      'no first contentful paint',
    );
    const startup = paintEpochMs - processStartEpochMs(pid);
    await sleep(SETTLE_MS);
    const pss = [pid, ...descendantsOf(pid)].reduce((sum, p) => sum + pssKiB(p), 0);
    return { startup, pss };
  } finally {
    await app.quit();
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

const results = Object.fromEntries(PROGRAMS.map((p) => [p.name, { startup: [], pss: [] }]));
for (let round = 0; round < ROUNDS; round++) {
  // Alternate the order so drift on a shared machine hits both alike.
  const order = round % 2 ? [...PROGRAMS].reverse() : PROGRAMS;
  for (const program of order) {
    const { startup, pss } = await measure(program);
    results[program.name].startup.push(startup);
    results[program.name].pss.push(pss);
    console.log(
      `round ${round + 1} ${program.name}: start-up ${startup.toFixed(0)} ms, PSS ${(pss / 1024).toFixed(1)} MiB`,
    );
  }
}

const [program, reference] = PROGRAMS.map((p) => results[p.name]);
const startupRatio = median(program.startup) / median(reference.startup);
const memoryRatio = median(program.pss) / median(reference.pss);
console.log(`\nmedian over ${ROUNDS} rounds`);
console.log(
  `start-up to first contentful paint: qz_arvex ${median(program.startup).toFixed(0)} ms, ` +
    `reference ${median(reference.startup).toFixed(0)} ms, ratio ${startupRatio.toFixed(3)} (goal <= 1.10)`,
);
console.log(
  `total PSS after the Dashboard rendered: qz_arvex ${(median(program.pss) / 1024).toFixed(1)} MiB, ` +
    `reference ${(median(reference.pss) / 1024).toFixed(1)} MiB, ratio ${memoryRatio.toFixed(3)} (goal <= 1.05)`,
);
