// The page frame in the real engine: markup, router, first start and a theme
// that outlives the program.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel } from '#test-lib/browser_suite.mjs';
import { rig } from '#test-lib/panel_driver.mjs';

const PAGES = [
  ['dashboard', 'Dashboard', 'Dashboard', 'Unified provider infrastructure status'],
  ['usage', 'Usage', 'Usage', 'Requests, tokens and latency over time'],
  ['providers', 'Providers', 'Providers', 'Manage connected AI providers'],
  ['models', 'Models', 'Models', 'Unified model registry'],
  ['routing', 'Routing', 'Routing', 'Automatic model selection rules'],
  ['api', 'API', 'API', 'Unified application interface'],
  ['keys', 'Access Keys', 'Access Keys', 'Keys for clients, with their limits and usage'],
  ['chat', 'Test Chat', 'Test Chat', 'Validate routing and model responses'],
  ['logs', 'Logs', 'Logs', 'Inspect API, provider, routing, and service logs'],
  ['history', 'History', 'History', 'Conversation records, routing decisions, and latency'],
  ['settings', 'Settings', 'Settings', 'Application configuration'],
];

let panel;
let dataHome;
// The cases reset the fake gateway themselves where they need to.
usePanel({ dataHome: true, resetEachTest: false }, (ready) => ({ panel, dataHome } = ready));

test('frame markup', async () => {
  const frame = await panel.js(`
    const q = (s) => document.querySelector(s);
    const kids = (e) => Array.from(e.children).map((c) => c.tagName.toLowerCase() + (c.id ? "#" + c.id : "") + (c.className ? "." + c.className.split(" ").join(".") : ""));
    const scripts = Array.from(document.scripts);
    return {
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: q('meta[name="viewport"]').content,
      title: document.title,
      styles: Array.from(document.querySelectorAll('link[rel="stylesheet"]')).map((l) => l.getAttribute("href")),
      scripts: scripts.map((s) => [s.type, s.getAttribute("src")]),
      scriptIsLast: document.body.lastElementChild === scripts[0],
      body: kids(document.body),
      app: kids(q("#app")),
      sidebar: kids(q(".sidebar")),
      brand: kids(q(".brand")),
      brandMark: q(".brand-mark").textContent,
      brandTexts: [q(".brand h1").textContent, q(".brand p").textContent, q(".brand > div:not([class])").className],
      nav: Array.from(q("nav").children).map((b) => [b.tagName, b.className, b.dataset.page, b.textContent]),
      main: kids(q("main.main")),
      topbar: kids(q(".topbar")),
    };`);
  assert.deepEqual(
    {
      lang: frame.lang,
      charset: frame.charset,
      viewport: frame.viewport,
      title: frame.title,
      styles: frame.styles,
      scripts: frame.scripts,
    },
    {
      lang: 'en',
      charset: 'UTF-8',
      viewport: 'width=device-width, initial-scale=1.0',
      title: 'QZ Arvex',
      styles: ['./style.css'],
      scripts: [['module', './main.js']],
    },
  );
  assert.equal(frame.scriptIsLast, true);
  assert.deepEqual(frame.body, ['div#app', 'script']);
  assert.deepEqual(frame.app, ['aside.sidebar', 'main.main']);
  assert.deepEqual(frame.sidebar, ['div.brand', 'nav']);
  assert.deepEqual(frame.brand, ['div.brand-mark', 'div']);
  assert.equal(frame.brandMark, 'QZ');
  assert.deepEqual(frame.brandTexts, ['QZ Arvex', 'AI Control Layer', '']);
  assert.deepEqual(
    frame.nav,
    PAGES.map(([key, label], i) => ['BUTTON', i === 0 ? 'nav-item active' : 'nav-item', key, label]),
  );
  assert.deepEqual(frame.main, ['header.topbar', 'section#page-content']);
  assert.deepEqual(
    frame.topbar.map((t) => t.split('.')[0]),
    ['div', 'select#page-menu', 'div#backend-status'],
  );
});

test('markup as served, before the script runs', async () => {
  // The document's own source, parsed without running it.
  const initial = await panel.jsAsync(`
    const done = arguments[arguments.length - 1];
    fetch("./index.html").then((r) => r.text()).then((source) => {
      const doc = new DOMParser().parseFromString(source, "text/html");
      const q = (s) => doc.querySelector(s);
      done({
        title: q("#page-title").textContent,
        subtitle: q("#page-subtitle").textContent,
        titleTags: [q("#page-title").tagName, q("#page-subtitle").tagName],
        pill: [q("#backend-status").className, q("#backend-status").textContent],
        content: [q("#page-content").tagName, q("#page-content").innerHTML],
        bodyClass: doc.body.className,
        active: Array.from(doc.querySelectorAll(".nav-item.active")).map((b) => b.dataset.page),
      });
    }, (e) => done(String(e)));`);
  assert.deepEqual(initial, {
    title: 'Dashboard',
    subtitle: 'Unified provider infrastructure status',
    titleTags: ['H2', 'P'],
    pill: ['status-pill', 'Backend: Checking'],
    content: ['SECTION', ''],
    bodyClass: '',
    active: ['dashboard'],
  });
});

test('first start: dashboard shown, theme key written as mono', async () => {
  const state = await panel.js(`return {
    theme: localStorage.getItem("qz_arvex_theme"),
    bodyClass: document.body.className,
    title: document.getElementById("page-title").textContent,
    active: Array.from(document.querySelectorAll(".nav-item.active")).map((b) => b.dataset.page),
    cards: document.querySelectorAll("#page-content .card").length,
  };`);
  assert.deepEqual(state, { theme: 'mono', bodyClass: '', title: 'Dashboard', active: ['dashboard'], cards: 8 });
});

test('page switching writes title and subtitle and moves the highlight', async () => {
  for (const [key, , title, subtitle] of [...PAGES.slice(1), PAGES[0]]) {
    await panel.show(key);
    const state = await panel.js(`return {
      title: document.getElementById("page-title").textContent,
      subtitle: document.getElementById("page-subtitle").textContent,
      active: Array.from(document.querySelectorAll(".nav-item.active")).map((b) => b.dataset.page),
      filled: document.getElementById("page-content").children.length > 0,
    };`);
    assert.deepEqual(state, { title, subtitle, active: [key], filled: true }, key);
  }
});

test('choosing the shown page renders it again with fresh requests', async () => {
  await panel.show('models', `document.querySelectorAll("#models-page-list .row").length > 0`);
  panel.fake.reset();
  await panel.show('models', `document.querySelectorAll("#models-page-list .row").length > 0`);
  await panel.fake.waitFor((r) => r.pathname === '/models');
  assert.equal(panel.fake.calls('GET', '/models').length, 1);
});

test('a key no button carries shows the placeholder page and sends nothing', async () => {
  await panel.show('providers', `document.querySelector(".provider-card")`);
  panel.fake.reset();
  await panel.recordFetches();
  // The router takes the key from the clicked button. Let the Logs button
  // hand over "metrics" once, and read as "logs" again when the router then
  // compares every button's key, so that no button carries the key.
  await panel.js(`
    const button = document.querySelector('.nav-item[data-page="logs"]');
    let reads = 0;
    Object.defineProperty(button, "dataset", { configurable: true, get: () => ({ page: reads++ === 0 ? "metrics" : "logs" }) });
    button.click();
    delete button.dataset;`);
  const state = await panel.js(`return {
    title: document.getElementById("page-title").textContent,
    subtitle: document.getElementById("page-subtitle").textContent,
    active: document.querySelectorAll(".nav-item.active").length,
    content: document.getElementById("page-content").innerHTML,
  };`);
  assert.deepEqual(state, {
    title: 'Metrics',
    subtitle: 'Not implemented yet',
    active: 0,
    content: `<section class="panel"><div class="panel-header"><h3>Coming Soon</h3></div><div class="list">This page is not wired yet.</div></section>`,
  });
  assert.deepEqual(await panel.fetches(), []);
  // The next page's request is the first to reach the gateway.
  await panel.show('models', `document.querySelectorAll("#models-page-list .row").length > 0`);
  assert.deepEqual(await panel.fetches(), [`${panel.fake.url}/models`]);
  assert.deepEqual(
    panel.fake.requests.map((r) => `${r.method} ${r.path}`),
    ['GET /models'],
  );
});

test('a chosen theme survives a restart of the program', async () => {
  await panel.show('settings', `document.querySelector(".theme-button")`);
  await panel.clickJs('.theme-button[data-theme="light"]');
  await panel.until(`document.body.classList.contains("theme-light")`);
  const fake = panel.fake;
  await panel.app.quit();
  const again = await rig.openPanel({ gatewayUrl: fake.url, dataHome });
  try {
    const state = await again.driver.executeScript(
      `return { theme: localStorage.getItem("qz_arvex_theme"), bodyClass: document.body.className };`,
    );
    assert.deepEqual(state, { theme: 'light', bodyClass: 'theme-light' });
  } finally {
    await again.quit();
    await fake.close();
    panel = null;
  }
});
