// The product executable as a process: its window at start, its exit
// status when the window is closed, and its start-up failures.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";
import { BUILD_DIR, freshDataHome, PRODUCT_BINARY, spawnGroup } from "./lib/rig.mjs";
import { waitUntil, withTimeout } from "./lib/wait.mjs";

const run = promisify(execFile);
const WINDOW_TOOL = path.join(BUILD_DIR, "qz_test_x11_window");
const EXIT_MS = 30_000;

// Polls the display for the window titled "QZ Arvex" (bounded).
async function findWindow(program) {
  return waitUntil(
    async () => {
      if (program.hasExited()) throw new Error(`the program exited before its window appeared:\n${program.output()}`);
      try {
        const { stdout } = await run(WINDOW_TOOL, ["find", "QZ Arvex"], { timeout: 5000 });
        const [id, width, height] = stdout.trim().split(" ");
        return { id, width: Number(width), height: Number(height) };
      } catch {
        return null; // not mapped yet
      }
    },
    { timeout: 30_000, interval: 200, message: () => `a "QZ Arvex" window:\n${program.output()}` },
  );
}

async function startProduct(env) {
  const dataHome = await freshDataHome();
  const program = spawnGroup(PRODUCT_BINARY, [], { env: { ...process.env, XDG_DATA_HOME: dataHome, ...env } });
  return { program, dataHome };
}

test("the window opens titled QZ Arvex at 1400 x 900 and closing it exits 0", async () => {
  const { program, dataHome } = await startProduct({});
  try {
    const window = await findWindow(program);
    assert.deepEqual([window.width, window.height], [1400, 900]);
    await fs.access(path.join(dataHome, "com.morwen.qzarvex"));

    await run(WINDOW_TOOL, ["close", window.id], { timeout: 5000 });
    const { code, signal } = await withTimeout(program.exited, EXIT_MS, "exit after closing the window");
    assert.equal(signal, null);
    assert.equal(code, 0, program.output());
  } finally {
    await program.stop();
    await fs.rm(dataHome, { recursive: true, force: true });
  }
});

const failures = [
  {
    name: "no display",
    env: async () => ({ DISPLAY: "", WAYLAND_DISPLAY: "" }),
    message: /^Failed to initialize gtk backend!: /m,
  },
  {
    // As root permissions stop nothing, so the directory sits below a file.
    name: "an uncreatable data directory",
    env: async (dataHome) => {
      await fs.writeFile(path.join(dataHome, "plain-file"), "");
      return { XDG_DATA_HOME: path.join(dataHome, "plain-file", "data") };
    },
    message: /^Failed to setup app: .*plain-file/m,
  },
];

for (const { name, env, message } of failures) {
  test(`start-up with ${name} exits 101 with its message`, async () => {
    const dataHome = await freshDataHome();
    const program = spawnGroup(PRODUCT_BINARY, [], {
      env: { ...process.env, XDG_DATA_HOME: dataHome, ...(await env(dataHome)) },
    });
    try {
      const { code } = await withTimeout(program.exited, EXIT_MS, `exit with ${name}`);
      assert.equal(code, 101, program.output());
      assert.match(program.output(), message);
    } finally {
      await program.stop();
      await fs.rm(dataHome, { recursive: true, force: true });
    }
  });
}

test("--help and --version print and exit 0 without a display", async () => {
  for (const [arg, printed] of [["--help", /^Usage: qz_arvex\n/], ["--version", /^qz_arvex \d+\.\d+\.\d+\n$/]]) {
    const { stdout } = await run(PRODUCT_BINARY, [arg], { env: { ...process.env, DISPLAY: "", WAYLAND_DISPLAY: "" }, timeout: EXIT_MS });
    assert.match(stdout, printed, arg);
  }
});
