// The native command bridge in the real engine: invoke from the page, the
// permission grant, the opener with a recording stand-in for the desktop's
// opener, the link handler, and a document of another origin.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { launchApp } from '#test-lib/rig.mjs';
import { waitUntil } from '#test-lib/wait.mjs';

const BRIDGE = '__QZ_ARVEX_BRIDGE__';
const SENTENCE = ' This greeting comes from the native side of QZ Arvex!';
const WAIT_MS = 15_000;

let app;
let workDir;
let openerLog;

// Stand-in for xdg-open, named through the test run's environment only: it
// records how many arguments it got and the first one.
async function writeRecordingOpener(dir) {
  const log = path.join(dir, 'opened.log');
  const stub = path.join(dir, 'record-opener');
  await fs.writeFile(stub, `#!/bin/sh\nprintf '%s %s\\n' "$#" "$1" >> '${log}'\n`, { mode: 0o755 });
  return { stub, log };
}

async function openedUrls() {
  const text = await fs.readFile(openerLog, 'utf8').catch(() => '');
  return text.split('\n').filter(Boolean);
}

// Waits (bounded) until the opener has recorded `line`.
async function waitForOpened(line) {
  let seen = [];
  await waitUntil(
    async () => {
      seen = await openedUrls();
      return seen.includes(line);
    },
    { timeout: WAIT_MS, interval: 50, message: () => `the opener to receive ${line}; it got ${JSON.stringify(seen)}` },
  );
}

// Runs invoke in the page and reports { ok } or { err } for each call.
async function invokeAll(calls) {
  return app.driver.executeAsyncScript(
    (bridgeName, list, done) => {
      const bridge = window[bridgeName];
      Promise.all(
        list.map(([cmd, args]) =>
          (args === undefined ? bridge.invoke(cmd) : bridge.invoke(cmd, args)).then(
            (ok) => ({ ok }),
            (err) => ({ err }),
          ),
        ),
      ).then(done);
    },
    BRIDGE,
    calls,
  );
}

async function checkTable(cases) {
  const results = await invokeAll(cases.map(([cmd, args]) => [cmd, args]));
  cases.forEach(([cmd, args, expected], i) => {
    assert.deepEqual(results[i], expected, `${cmd} ${JSON.stringify(args)}`);
  });
}

before(async () => {
  workDir = await fs.mkdtemp(path.join(os.tmpdir(), 'qz-bridge-'));
  const opener = await writeRecordingOpener(workDir);
  openerLog = opener.log;
  app = await launchApp({
    env: {
      QZ_ARVEX_TEST_URL_OPENER: opener.stub,
      // No session bus: reveal must fail with the bus's own error text.
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(workDir, 'no-bus')}`,
    },
  });
});

after(async () => {
  await app?.quit();
  if (workDir) await fs.rm(workDir, { recursive: true, force: true });
});

test('the bridge is one read-only global carrying the labels', async () => {
  const shape = await app.driver.executeScript((name) => {
    const descriptor = Object.getOwnPropertyDescriptor(window, name);
    const bridge = window[name];
    try {
      window[name] = null;
    } catch {
      // Strict-mode assignment to a read-only property throws; either way it stays.
    }
    return {
      writable: descriptor.writable,
      configurable: descriptor.configurable,
      frozen: Object.isFrozen(bridge),
      same: window[name] === bridge,
      invoke: typeof bridge.invoke,
      windowLabel: bridge.windowLabel,
      webviewLabel: bridge.webviewLabel,
      // The engine's own prefixed APIs (webkitURL, onwebkit...) are not native
      // calls; a script message handler would show up as window.webkit.
      nativeGlobals: Object.getOwnPropertyNames(window).filter(
        (n) => /bridge|ipc|invoke|native/i.test(n) || n === 'webkit',
      ),
    };
  }, BRIDGE);
  assert.deepEqual(shape, {
    writable: false,
    configurable: false,
    frozen: true,
    same: true,
    invoke: 'function',
    windowLabel: 'main',
    webviewLabel: 'main',
    nativeGlobals: [BRIDGE],
  });
});

test("greet and the program's own commands", async () => {
  await checkTable([
    ['greet', { name: 'Mira' }, { ok: 'Hello, Mira!' + SENTENCE }],
    ['greet', { name: '' }, { ok: 'Hello, !' + SENTENCE }],
    ['greet', { name: ' <i>Ana</i> ' }, { ok: 'Hello,  <i>Ana</i> !' + SENTENCE }],
    ['greet', { name: 'Mira', mood: 'fine', n: [1, 2] }, { ok: 'Hello, Mira!' + SENTENCE }],
    ['greet', undefined, { err: 'invalid args `name` for command `greet`: command greet missing required key name' }],
    [
      'greet',
      { nom: 'Mira' },
      { err: 'invalid args `name` for command `greet`: command greet missing required key name' },
    ],
    [
      'greet',
      { name: 5 },
      { err: 'invalid args `name` for command `greet`: invalid type: integer `5`, expected a string' },
    ],
    [
      'greet',
      { name: null },
      { err: 'invalid args `name` for command `greet`: invalid type: null, expected a string' },
    ],
    ['greet', { name: {} }, { err: 'invalid args `name` for command `greet`: invalid type: map, expected a string' }],
    ['greeting', { name: 'Mira' }, { err: 'Command greeting not found' }],
    ['Greet', { name: 'Mira' }, { err: 'Command Greet not found' }],
  ]);
});

test('the grant: refused, ungranted and unregistered commands', async () => {
  const missing = path.join(workDir, 'no-such-file.txt');
  await checkTable([
    ['plugin:opener|open_path', { path: '/etc/passwd' }, { err: 'Command plugin:opener|open_path not allowed by ACL' }],
    [
      'plugin:opener|open_path',
      { path: '/tmp', with: 'sh' },
      { err: 'Command plugin:opener|open_path not allowed by ACL' },
    ],
    ['plugin:opener|open_path', {}, { err: 'Command plugin:opener|open_path not allowed by ACL' }],
    ['plugin:window|close', {}, { err: 'Command plugin:window|close not allowed by ACL' }],
    ['plugin:window|set_title', { value: 'Hijacked' }, { err: 'Command plugin:window|set_title not allowed by ACL' }],
    ['plugin:window|hide', {}, { err: 'Command plugin:window|hide not allowed by ACL' }],
    ['plugin:shell|execute', { program: 'sh' }, { err: 'Command plugin:shell|execute not allowed by ACL' }],
    ['plugin:tray|new', {}, { err: 'plugin tray not found' }],
    ['plugin:tray|set_visible', { visible: true }, { err: 'plugin tray not found' }],
    ['plugin:menu|new', {}, { err: 'Command plugin:menu|new is not offered by this program' }],
    ['plugin:opener|open_url', { url: 'HTTPS://example.com' }, { err: 'Not allowed to open url HTTPS://example.com' }],
    ['plugin:opener|open_url', { url: 'file:///etc/passwd' }, { err: 'Not allowed to open url file:///etc/passwd' }],
    ['plugin:opener|open_url', { url: 'javascript:alert(1)' }, { err: 'Not allowed to open url javascript:alert(1)' }],
    ['plugin:opener|open_url', { url: 'ftp://example.com/' }, { err: 'Not allowed to open url ftp://example.com/' }],
    [
      'plugin:opener|open_url',
      { url: 'https://example.com/', with: 'firefox' },
      { err: 'Not allowed to open url https://example.com/ with firefox' },
    ],
    [
      'plugin:opener|reveal_item_in_dir',
      { paths: [missing] },
      { err: `cannot resolve ${missing}: No such file or directory` },
    ],
  ]);
  // Nothing refused reached the desktop opener.
  assert.deepEqual(await openedUrls(), []);
});

test('reveal without a session bus rejects with the bus error', async () => {
  const [result] = await invokeAll([['plugin:opener|reveal_item_in_dir', { paths: [workDir] }]]);
  assert.equal(typeof result.err, 'string');
  assert.ok(result.err.length > 0 && !result.err.startsWith('cannot resolve'), result.err);
});

test('offered built-ins answer for this program and window', async () => {
  const scale = await app.driver.executeScript('return window.devicePixelRatio');
  await checkTable([
    ['plugin:app|name', {}, { ok: 'QZ Arvex' }],
    ['plugin:app|version', {}, { ok: '0.1.0' }],
    ['plugin:app|identifier', {}, { ok: 'com.morwen.qzarvex' }],
    ['plugin:app|bundle_type', {}, { ok: 'deb' }],
    ['plugin:window|title', {}, { ok: 'QZ Arvex' }],
    ['plugin:window|inner_size', {}, { ok: { width: 1400 * scale, height: 900 * scale } }],
    ['plugin:window|scale_factor', {}, { ok: scale }],
    ['plugin:window|is_maximized', {}, { ok: false }],
    ['plugin:window|is_decorated', {}, { ok: true }],
    ['plugin:window|is_resizable', {}, { ok: true }],
    ['plugin:window|get_all_windows', {}, { ok: ['main'] }],
    ['plugin:window|theme', {}, { err: 'Command plugin:window|theme is not offered by this program' }],
  ]);
});

test('open_url hands allowed URLs to the opener as one argument', async () => {
  const url = 'https://example.com/a b?q=\'x\'&r="$(touch pwned)";ls';
  await checkTable([
    ['plugin:opener|open_url', { url }, { ok: null }],
    ['plugin:opener|open_url', { url: 'mailto:ops@example.com' }, { ok: null }],
  ]);
  await waitForOpened(`1 ${url}`);
  await waitForOpened('1 mailto:ops@example.com');
});

test('transport: methods, malformed and oversized arguments', async () => {
  const answers = await app.driver.executeAsyncScript((done) => {
    const call = (init) =>
      fetch('ipc://localhost/greet', init).then(
        async (r) => ({ status: r.status, body: await r.text() }),
        (e) => ({ failed: String(e) }),
      );
    Promise.all([
      call({ method: 'OPTIONS' }),
      call({ method: 'PUT', body: '{}' }),
      call({ method: 'POST', body: '{not json' }),
      call({ method: 'POST', body: JSON.stringify({ name: 'x'.repeat(1100 * 1024) }) }),
    ]).then(done);
  });
  assert.deepEqual(answers, [
    { status: 204, body: '' },
    { status: 405, body: '"the command bridge accepts POST requests only, not PUT"' },
    { status: 400, body: '"the command arguments are not valid JSON"' },
    { status: 413, body: '"the command arguments exceed 1048576 bytes"' },
  ]);
});

test('the link handler opens new-window links to web schemes and leaves the rest', async () => {
  const { driver } = app;
  const links = [
    // id, href, target, modifier, opened by the opener
    ['blank-https', 'https://example.com/docs', '_blank', null, true],
    ['blank-mailto', 'mailto:team@example.com', '_blank', null, true],
    ['ctrl-http', 'http://example.org/ctrl', '', Key.CONTROL, true],
    ['shift-tel', 'tel:+441234', '', Key.SHIFT, true],
    ['blank-ftp', 'ftp://example.com/file', '_blank', null, false],
    ['plain-https', 'https://example.com/plain', '', null, false],
    ['alt-https', 'https://example.com/alt', '_blank', Key.ALT, false],
  ];
  const startUrl = await driver.getCurrentUrl();
  await driver.executeScript((list) => {
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;top:0;left:0;z-index:99999;background:#fff;display:flex;flex-direction:column';
    for (const [id, href, target] of list) {
      const a = document.createElement('a');
      a.id = id;
      a.href = href;
      if (target) a.target = target;
      // A span inside: the anchor is found through the composed path.
      a.innerHTML = `<span>${id}</span>`;
      box.appendChild(a);
    }
    document.body.appendChild(box);
    // Registered after the link handler, so it sees its decision; then it
    // keeps the frame in place whatever the web view would have done.
    window.linkClicks = {};
    window.addEventListener('click', (event) => {
      const a = event.target.closest('a');
      if (a) window.linkClicks[a.id] = event.defaultPrevented;
      event.preventDefault();
    });
  }, links);

  for (const [id, , , modifier] of links) {
    const element = await driver.findElement({ css: `#${id} span` });
    if (modifier) await driver.actions().keyDown(modifier).click(element).keyUp(modifier).perform();
    else await element.click();
  }
  const prevented = await driver.executeScript('return window.linkClicks');
  assert.deepEqual(prevented, Object.fromEntries(links.map(([id, , , , opened]) => [id, opened])));

  for (const [, href, , , opened] of links) if (opened) await waitForOpened(`1 ${href}`);
  const sentinel = 'https://example.com/after-links';
  await invokeAll([['plugin:opener|open_url', { url: sentinel }]]);
  await waitForOpened(`1 ${sentinel}`);
  const fromLinks = (await openedUrls()).filter((line) => links.some(([, href]) => line === `1 ${href}`));
  assert.deepEqual(
    fromLinks.sort(),
    links
      .filter((l) => l[4])
      .map(([, href]) => `1 ${href}`)
      .sort(),
  );

  assert.equal(await driver.getCurrentUrl(), startUrl);
  assert.equal((await driver.getAllWindowHandles()).length, 1);
});

test('a document of another origin finds no grant', async () => {
  // A sandboxed frame has an opaque origin: its requests say Origin "null",
  // as a data: document's do.
  const results = await app.driver.executeAsyncScript((bridgeName, done) => {
    const frameScript = `
      const bridge = window.${bridgeName};
      const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err: String(err) }));
      Promise.all([
        settle(bridge.invoke("plugin:window|title")),
        settle(bridge.invoke("plugin:opener|open_url", { url: "https://frame.example/invoke" })),
        settle(bridge.invoke("greet", { name: "Frame" })),
        // A hand-made request that skips the bridge script entirely.
        settle(fetch("ipc://localhost/plugin%3Aopener%7Copen_url", {
          method: "POST",
          body: JSON.stringify({ url: "https://frame.example/raw" }),
        }).then((r) => r.text())),
      ]).then((r) => parent.postMessage({ origin: self.origin, results: r }, "*"));`;
    const frame = document.createElement('iframe');
    frame.sandbox = 'allow-scripts';
    frame.srcdoc = `<script>${frameScript}<\/script>`;
    const timer = setTimeout(() => done({ timeout: true }), 10_000);
    window.addEventListener('message', (event) => {
      if (event.source !== frame.contentWindow) return;
      clearTimeout(timer);
      done(event.data);
    });
    document.body.appendChild(frame);
  }, BRIDGE);
  assert.equal(results.origin, 'null');
  assert.deepEqual(results.results.slice(0, 3), [
    { err: 'Command plugin:window|title not allowed by ACL' },
    { err: 'Command plugin:opener|open_url not allowed by ACL' },
    { err: 'Command greet not allowed by ACL' },
  ]);
  assert.ok(results.results[3].err, "the raw request's answer must not be readable by the frame");

  // The program refused both opener calls itself: the opener never ran.
  const sentinel = 'https://example.com/after-frame';
  await invokeAll([['plugin:opener|open_url', { url: sentinel }]]);
  await waitForOpened(`1 ${sentinel}`);
  assert.deepEqual(
    (await openedUrls()).filter((line) => line.includes('frame.example')),
    [],
  );
});
