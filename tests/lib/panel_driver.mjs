// Drives the control panel in the real program against the fake gateway:
// one launch per test file, a few page-level helpers on top of WebDriver.

import { By } from 'selenium-webdriver';
import { startFakeGateway } from './fake_gateway.mjs';
import * as rig from './rig.mjs';
import { waitUntil } from './wait.mjs';

const POLL_MS = 25;
const WAIT_MS = 10000;

export class Panel {
  constructor(app, fake) {
    this.app = app;
    this.driver = app.driver;
    this.fake = fake;
  }

  js(script, ...args) {
    return this.driver.executeScript(script, ...args);
  }

  // The script ends by calling its last argument with the result.
  jsAsync(script, ...args) {
    return this.driver.executeAsyncScript(script, ...args);
  }

  // Polls a page expression until it is truthy; gives its last value.
  until(expression, { timeoutMs = WAIT_MS, what = expression } = {}, ...args) {
    return waitUntil(() => this.js(`return (${expression});`, ...args), {
      timeout: timeoutMs,
      interval: POLL_MS,
      message: (last) => `${what} (last value ${JSON.stringify(last)})`,
    });
  }

  // Waits until the page lists no animation or transition with an end. A
  // transition starts with the style change after a hover or a theme switch;
  // its end, not a guess at its length, is what a look check needs. The
  // engine may call a transition finished a moment before the computed
  // style has its end value; it drops it from the list only then.
  async animationsDone({ timeoutMs = WAIT_MS } = {}) {
    let running = [];
    await waitUntil(
      async () => {
        running = await this.js(`
          // Layout first, so that style changes made so far have started their transitions.
          document.documentElement.getBoundingClientRect();
          return document.getAnimations()
            .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
            .map((a) => (a.transitionProperty ?? a.animationName ?? "animation") + " on " + (a.effect?.target?.id || a.effect?.target?.className || a.effect?.target?.tagName) + " (" + a.playState + ")");`);
        return running.length === 0;
      },
      {
        timeout: timeoutMs,
        interval: POLL_MS,
        message: () => `the page's animations to end; still listed: ${running.join(', ')}`,
      },
    );
  }

  // Moves the pointer onto the element, scrolled into view first when it
  // lies beyond the window; waits until the page has it hovered and the
  // transitions that started have ended.
  async hover(selector) {
    const element = await this.driver.findElement(By.css(selector));
    await this.driver.executeScript(`arguments[0].scrollIntoView({ block: "nearest", inline: "nearest" });`, element);
    await this.driver.actions().move({ origin: element }).perform();
    await this.until(
      `document.querySelector(arguments[0])?.matches(":hover")`,
      { what: `${selector} hovered` },
      selector,
    );
    await this.animationsDone();
  }

  // Moves the pointer to a point of the viewport, off whatever it hovered,
  // and waits as hover() does.
  async pointAt(x, y) {
    await this.driver.actions().move({ x, y }).perform();
    await this.until(
      `(() => { const hovered = document.querySelectorAll(":hover"); return hovered.length > 0 && hovered[hovered.length - 1] === document.elementFromPoint(arguments[0], arguments[1]); })()`,
      { what: `the pointer at ${x}, ${y}` },
      x,
      y,
    );
    await this.animationsDone();
  }

  // Records the address of every request the page starts from now on: the
  // page reaches the gateway through the global fetch. Read with fetches().
  recordFetches() {
    return this.js(`
      window.__fetches = [];
      if (!window.__realFetch) {
        window.__realFetch = window.fetch;
        window.fetch = function (input, init) {
          window.__fetches.push(String(input instanceof Request ? input.url : input));
          return window.__realFetch.call(this, input, init);
        };
      }`);
  }

  fetches() {
    return this.js(`return window.__fetches || []`);
  }

  // Runs `release`, which lets a held answer go, and waits until the page has
  // handled that answer. The page's request code sets the status pill (Online
  // or Offline) for every answer, and the code that awaited the answer runs
  // on in the same turn; so once a marker put into the pill is replaced, the
  // answer has been through its handler and a test can check what it left.
  async afterAnswer(release) {
    await this.js(`document.getElementById("backend-status").textContent = "(answer pending)";`);
    await release();
    await this.until(`document.getElementById("backend-status").textContent !== "(answer pending)"`, {
      what: 'the page to handle the held answer (it sets the status pill for every answer)',
    });
  }

  text(selector) {
    return this.js(`const e = document.querySelector(arguments[0]); return e ? e.textContent : null;`, selector);
  }

  // Waits until the element's text content equals `expected`.
  async waitText(selector, expected, options = {}) {
    await this.until(
      `document.querySelector(arguments[0])?.textContent === arguments[1]`,
      { what: `${selector} = ${JSON.stringify(expected)}`, ...options },
      selector,
      expected,
    );
  }

  // Waits until the element's text content no longer equals `loading`; gives it.
  async waitChanged(selector, loading, options = {}) {
    await this.until(
      `(() => { const e = document.querySelector(arguments[0]); return e && e.textContent !== arguments[1]; })()`,
      { what: `${selector} to leave ${JSON.stringify(loading)}`, ...options },
      selector,
      loading,
    );
    return this.text(selector);
  }

  // A real pointer click, as a user would give it.
  async click(selector) {
    await this.driver.findElement(By.css(selector)).click();
  }

  // A script click: no scrolling, no pointer, for buttons checked by state.
  clickJs(selector) {
    return this.js(`document.querySelector(arguments[0]).click();`, selector);
  }

  async setValue(selector, value) {
    await this.js(
      `const e = document.querySelector(arguments[0]); e.value = arguments[1]; e.dispatchEvent(new Event("input", { bubbles: true })); e.dispatchEvent(new Event("change", { bubbles: true }));`,
      selector,
      value,
    );
  }

  // Opens a page through its sidebar button and waits for `ready` to be true.
  async show(page, ready) {
    await this.js(`document.querySelector('.nav-item[data-page="' + arguments[0] + '"]').click();`, page);
    if (ready) await this.until(ready, { what: `${page} ready` });
  }

  // Test Chat wires Send only once its model request has settled, which a
  // failed request leaves no mark of. An empty message probes it: a wired
  // Send answers "Enter a message first." and sends nothing.
  async waitChatWired() {
    await this.until(
      `(() => {
        const send = document.getElementById("chat-send");
        if (!send) return false;
        document.getElementById("chat-message").value = "";
        send.click();
        return document.getElementById("chat-response").textContent === "Enter a message first.";
      })()`,
      { what: 'Test Chat wired' },
    );
  }

  // Answers the next confirmation dialogs with `answer`, recording their texts.
  stubConfirm(answer) {
    return this.js(
      `window.__confirms = []; window.confirm = (m) => { window.__confirms.push(m); return arguments[0]; };`,
      answer,
    );
  }

  confirms() {
    return this.js(`return window.__confirms || [];`);
  }

  pill() {
    return this.js(
      `const p = document.getElementById("backend-status"); return { text: p.textContent, cls: p.className };`,
    );
  }

  style(selector, property, pseudo = null) {
    return this.js(
      `const e = document.querySelector(arguments[0]); return e ? getComputedStyle(e, arguments[2]).getPropertyValue(arguments[1]) : null;`,
      selector,
      property,
      pseudo,
    );
  }

  screenshot(name) {
    return rig.saveScreenshot(this.driver, name);
  }

  async quit() {
    await this.app.quit();
    await this.fake.close();
  }
}

// Launches the panel against a fresh fake gateway and waits until the first
// Dashboard render has reached it, so cases start from a settled page.
export async function startPanel({ theme, dataHome } = {}) {
  const fake = await startFakeGateway({ origin: rig.PAGE_ORIGIN });
  let app;
  try {
    app = await rig.openPanel({ gatewayUrl: fake.url, theme, dataHome });
  } catch (error) {
    await fake.close();
    throw error;
  }
  const panel = new Panel(app, fake);
  await panel.until(`document.getElementById("backend-status").textContent === "Backend: Online"`, {
    what: 'first dashboard answer',
  });
  fake.reset();
  return panel;
}

// Launches the panel against a gateway the test runs itself (the real
// binary), and waits for its first answer.
export async function openPanelOn(gatewayUrl, { theme, dataHome } = {}) {
  const app = await rig.openPanel({ gatewayUrl, theme, dataHome });
  const panel = new Panel(app, { close: async () => {} });
  await panel.waitText('#backend-status', 'Backend: Online');
  return panel;
}

export { rig };
