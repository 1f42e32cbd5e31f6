// The main window keeps the panel: navigation away and new windows are
// refused, and local storage lives in the data directory across restarts.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { freshDataHome, launchApp, PAGE_ORIGIN } from '#test-lib/rig.mjs';
import { waitUntil } from '#test-lib/wait.mjs';

const IDENTIFIER = 'com.morwen.qzarvex';
const BRIDGE = '__QZ_ARVEX_BRIDGE__';

// Runs `script` in the page, then makes one round trip to the program
// through the command bridge. The program decides a navigation the script
// started before it answers a later call from the same page, and one it lets
// through begins to unload the page (beforeunload) and cuts that call off.
// Gives the script's value and what the page saw.
async function attempt(driver, script) {
  return driver.executeAsyncScript(
    `const [bridgeName, done] = arguments;
    let unloading = false;
    window.addEventListener("beforeunload", () => { unloading = true; }, { once: true });
    const value = (() => { ${script} })() ?? null;
    // The next task: a navigation the script asked for has been started.
    setTimeout(() => {
      window[bridgeName].invoke("greet", { name: "barrier" }).then(
        () => done({ value, unloading, bridge: "answered" }),
        (error) => done({ value, unloading, bridge: String(error) }),
      );
    }, 0);`,
    BRIDGE,
  );
}

const KEPT = { value: null, unloading: false, bridge: 'answered' };

test('navigations away from the page origin and new windows are refused', async () => {
  const app = await launchApp();
  try {
    const { driver } = app;
    await driver.executeScript("document.body.dataset.marker = 'kept'");
    for (const target of ['file:///etc/hostname', 'http://127.0.0.1:9/', 'about:srcdoc#x', 'data:text/html,<p>x']) {
      assert.deepEqual(await attempt(driver, `location.href = ${JSON.stringify(target)};`), KEPT, target);
    }
    // A dropped file reaches the view as a navigation to its file: URL.
    const link = "const a = document.createElement('a'); a.href = 'file:///tmp'; document.body.append(a); a.click();";
    assert.deepEqual(await attempt(driver, link), KEPT, 'file: link');
    const opened = await attempt(driver, "return window.open('arvex://localhost/', '_blank') === null;");
    assert.deepEqual(opened, { ...KEPT, value: true }, 'window.open');

    assert.equal(await driver.executeScript('return location.href'), PAGE_ORIGIN);
    assert.equal(await driver.executeScript('return document.body.dataset.marker'), 'kept');
    assert.equal((await driver.getAllWindowHandles()).length, 1);

    // The check above sees a navigation that goes through: one within the
    // page origin unloads the page before the bridge answers.
    const allowed = await attempt(driver, `location.href = "${PAGE_ORIGIN}/?next";`);
    assert.equal(allowed.unloading, true, JSON.stringify(allowed));
    assert.notEqual(allowed.bridge, 'answered');
    await waitUntil(async () => (await driver.executeScript('return location.href')) === `${PAGE_ORIGIN}/?next`, {
      message: "the page origin's own navigation to load",
    });
  } finally {
    await app.quit();
  }
});

test('local storage persists in the data directory across restarts', async () => {
  const dataHome = await freshDataHome();
  try {
    const first = await launchApp({ dataHome });
    try {
      await first.driver.executeScript("localStorage.setItem('shell_probe', 'kept')");
    } finally {
      await first.quit();
    }
    const entries = await fs.readdir(path.join(dataHome, IDENTIFIER));
    assert.ok(entries.includes('localstorage'), `data directory holds: ${entries}`);

    const second = await launchApp({ dataHome });
    try {
      assert.equal(await second.driver.executeScript("return localStorage.getItem('shell_probe')"), 'kept');
    } finally {
      await second.quit();
    }
  } finally {
    await fs.rm(dataHome, { recursive: true, force: true });
  }
});
