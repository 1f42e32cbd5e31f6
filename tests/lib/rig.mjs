// Browser-test rig: drives build/qz_arvex_automation through WebKitWebDriver
// under the display that the test run provides (xvfb-run in CI).
//
//   const app = await launchApp();            // fresh XDG_DATA_HOME
//   try { ... app.driver ... } finally { await app.quit(); }
//
// Every wait is bounded, and quit() always stops the driver and everything
// it started.

import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder } from 'selenium-webdriver';
import { freePort } from './ports.mjs';
import { spawnGroup } from './processes.mjs';
import { waitUntil, withTimeout } from './wait.mjs';

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// The build folder; QZ_ARVEX_BUILD_DIR points the tests at another one.
export const BUILD_DIR = path.resolve(REPO_ROOT, process.env.QZ_ARVEX_BUILD_DIR ?? 'build');
export const AUTOMATION_BINARY = path.join(BUILD_DIR, 'qz_arvex_automation');
export const PRODUCT_BINARY = path.join(BUILD_DIR, 'qz_arvex');
export const PAGE_ORIGIN = 'arvex://localhost';
// The application name that the program reports to WebDriver sessions.
const BROWSER_NAME = 'QZ Arvex';

const DRIVER_READY_MS = 20_000;
const SESSION_MS = 60_000;
const FRAME_MS = 30_000;
const CONTENT_MS = 15_000;
const QUIT_MS = 10_000;

export async function freshDataHome() {
  return fs.mkdtemp(path.join(os.tmpdir(), 'qz-arvex-data-'));
}

async function waitForDriver(port, driverProcess) {
  await waitUntil(
    async () => {
      if (driverProcess.hasExited())
        throw new Error(`WebKitWebDriver exited before it was ready:\n${driverProcess.output()}`);
      try {
        const response = await fetch(`http://127.0.0.1:${port}/status`, { signal: AbortSignal.timeout(2000) });
        return response.ok;
      } catch {
        return false; // not listening yet
      }
    },
    {
      timeout: DRIVER_READY_MS,
      interval: 100,
      message: () => `WebKitWebDriver to answer on port ${port}:\n${driverProcess.output()}`,
    },
  );
}

// Waits until the frame document has loaded and, unless `content` is false,
// until the module script has filled the content section.
export async function waitForFrame(driver, { content = true } = {}) {
  await waitUntil(async () => (await driver.executeScript('return document.readyState')) === 'complete', {
    timeout: FRAME_MS,
    interval: 100,
    message: 'the page frame to finish loading',
  });
  if (!content) return;
  await waitUntil(
    () =>
      driver.executeScript("const c = document.getElementById('page-content'); return !!c && c.children.length > 0;"),
    { timeout: CONTENT_MS, interval: 50, message: 'the page script to fill the content section' },
  );
}

export async function launchApp({ dataHome, env, binary } = {}) {
  const ownsDataHome = dataHome === undefined;
  const home = ownsDataHome ? await freshDataHome() : dataHome;
  const port = await freePort();
  const driverProcess = spawnGroup('WebKitWebDriver', [`--port=${port}`, '--host=local'], {
    cwd: REPO_ROOT,
    env: { ...process.env, XDG_DATA_HOME: home, ...env },
  });
  let driver = null;
  let quitting = null;
  const quit = () => {
    quitting ??= (async () => {
      if (driver) {
        await withTimeout(driver.quit(), QUIT_MS, 'deleting the WebDriver session').catch(() => {});
      }
      await driverProcess.stop();
      if (ownsDataHome) await fs.rm(home, { recursive: true, force: true });
    })();
    return quitting;
  };
  try {
    await waitForDriver(port, driverProcess);
    const capabilities = {
      browserName: BROWSER_NAME,
      'webkitgtk:browserOptions': {
        binary: path.resolve(REPO_ROOT, binary ?? AUTOMATION_BINARY),
        args: ['--automation'],
      },
    };
    driver = await withTimeout(
      new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(capabilities).build(),
      SESSION_MS,
      'starting a WebDriver session',
    );
    // Another program (the benchmarks' reference window) need not run the
    // panel's script.
    await waitForFrame(driver, { content: binary === undefined });
  } catch (error) {
    await quit();
    error.message += `\n--- WebKitWebDriver output ---\n${driverProcess.output()}`;
    throw error;
  }
  // driverPid: the program runs as a child of this process (benchmarks).
  return { driver, dataHome: home, quit, driverPid: driverProcess.child.pid };
}

// Launches with the panel's two local storage items in effect: set, then
// reload the frame so the page script starts with them.
export async function openPanel({ gatewayUrl, theme, dataHome, env } = {}) {
  const app = await launchApp({ dataHome, env });
  try {
    await app.driver.executeScript(
      (apiBase, chosenTheme) => {
        if (apiBase !== null) localStorage.setItem('qz_arvex_api_base', apiBase);
        if (chosenTheme !== null) localStorage.setItem('qz_arvex_theme', chosenTheme);
      },
      gatewayUrl ?? null,
      theme ?? null,
    );
    await app.driver.navigate().refresh();
    await waitForFrame(app.driver);
  } catch (error) {
    await app.quit();
    throw error;
  }
  return app;
}

export async function saveScreenshot(driver, name) {
  const folder = path.join(BUILD_DIR, 'screenshots');
  await fs.mkdir(folder, { recursive: true });
  const file = path.join(folder, `${name}.png`);
  await fs.writeFile(file, Buffer.from(await driver.takeScreenshot(), 'base64'));
  return file;
}
