// The main window keeps the panel: navigation away and new windows are
// refused, and local storage lives in the data directory across restarts.
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { freshDataHome, launchApp, PAGE_ORIGIN } from "./lib/rig.mjs";

const IDENTIFIER = "com.morwen.qzarvex";

async function settle(driver) {
  // Let a navigation that was wrongly allowed replace the document first.
  await driver.executeAsyncScript("const done = arguments[0]; setTimeout(done, 500);");
}

test("navigations away from the page origin and new windows are refused", async () => {
  const app = await launchApp();
  try {
    const { driver } = app;
    await driver.executeScript("document.body.dataset.marker = 'kept'");
    for (const target of ["file:///etc/hostname", "http://127.0.0.1:9/", "about:srcdoc#x", "data:text/html,<p>x"]) {
      await driver.executeScript("location.href = arguments[0]", target);
      await settle(driver);
    }
    // A dropped file reaches the view as a navigation to its file: URL.
    await driver.executeScript(
      "const a = document.createElement('a'); a.href = 'file:///tmp'; document.body.append(a); a.click();",
    );
    await settle(driver);
    const opened = await driver.executeScript("return window.open('arvex://localhost/', '_blank') === null");
    await settle(driver);

    assert.equal(await driver.executeScript("return location.href"), PAGE_ORIGIN);
    assert.equal(await driver.executeScript("return document.body.dataset.marker"), "kept");
    assert.equal(opened, true);
    assert.equal((await driver.getAllWindowHandles()).length, 1);
  } finally {
    await app.quit();
  }
});

test("local storage persists in the data directory across restarts", async () => {
  const dataHome = await freshDataHome();
  try {
    const first = await launchApp({ dataHome });
    try {
      await first.driver.executeScript("localStorage.setItem('shell_probe', 'kept')");
    } finally {
      await first.quit();
    }
    const entries = await fs.readdir(path.join(dataHome, IDENTIFIER));
    assert.ok(entries.includes("localstorage"), `data directory holds: ${entries}`);

    const second = await launchApp({ dataHome });
    try {
      assert.equal(await second.driver.executeScript("return localStorage.getItem('shell_probe')"), "kept");
    } finally {
      await second.quit();
    }
  } finally {
    await fs.rm(dataHome, { recursive: true, force: true });
  }
});
