// The stylesheet's outcomes in the real engine: themes, the narrow layout,
// motion; and a screenshot of every page in every theme.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel } from '#test-lib/browser_suite.mjs';
import { gate } from '#test-lib/fake_gateway.mjs';

const PAGES = [
  'dashboard',
  'usage',
  'providers',
  'models',
  'routing',
  'api',
  'keys',
  'chat',
  'logs',
  'history',
  'settings',
];
const SETTLED = `!/Loading|checking\\.\\.\\./.test(document.getElementById("page-content").innerText) && document.getElementById("page-content").children.length > 0`;

let panel;
// The cases reset the fake gateway themselves where they need to.
usePanel({ resetEachTest: false }, (ready) => ({ panel } = ready));

async function chooseTheme(theme) {
  await panel.show('settings', `document.querySelector(".theme-button")`);
  await panel.clickJs(`.theme-button[data-theme="${theme}"]`);
  await panel.until(`document.querySelector(".theme-button.active")?.dataset.theme === arguments[0]`, {}, theme);
}

// Colours of one element, optionally in a forced pill state.
function colours(selector, pseudo = null) {
  return panel.js(
    `const s = getComputedStyle(document.querySelector(arguments[0]), arguments[1]); return [s.backgroundColor, s.borderTopColor, s.color];`,
    selector,
    pseudo,
  );
}

function setPill(state) {
  return panel.js(
    `const p = document.getElementById("backend-status"); p.classList.remove("online", "offline"); p.classList.add(arguments[0]);`,
    state,
  );
}

const GREY_EE = 'rgb(238, 238, 238)';
const LIGHT_FIELD = [GREY_EE, 'rgb(200, 200, 200)', 'rgb(17, 17, 17)'];

test('theme cascade outcomes', async () => {
  await chooseTheme('light');
  await panel.show('dashboard', `document.querySelectorAll("#providers-list .badge").length === 3`);
  // Every badge and the pill look alike in every state.
  for (const state of ['online', 'offline']) {
    await setPill(state);
    assert.deepEqual(await colours('#backend-status'), LIGHT_FIELD, `light pill ${state}`);
  }
  for (const badge of ['online', 'error-http-401', 'disabled']) {
    assert.deepEqual(await colours(`#providers-list .badge.${badge}`), LIGHT_FIELD, `light badge ${badge}`);
  }
  // Refresh keeps its light colours on hover, and still scales.
  await panel.hover('#refresh-btn');
  assert.deepEqual(await colours('#refresh-btn'), [GREY_EE, 'rgb(192, 192, 192)', 'rgb(17, 17, 17)']);
  assert.equal(await panel.style('#refresh-btn', 'transform'), 'matrix(1.04, 0, 0, 1.04, 0, 0)');
  // Loading and failure texts and result lines keep the dark greys.
  assert.equal(await panel.style('#dashboard-refresh-status', 'color'), 'rgb(153, 153, 153)');
  await panel.js(`document.getElementById("providers-list").textContent = "Loading providers...";`);
  assert.equal(await panel.style('#providers-list', 'color'), 'rgb(170, 170, 170)');

  await panel.show('routing', `document.querySelector("#route-model option").value !== ""`);
  await panel.js(`document.getElementById("route-name").focus();`);
  assert.deepEqual(await colours('#route-name'), LIGHT_FIELD, 'focused field');
  // The choices' lists follow the light theme too.
  assert.deepEqual(
    (await colours('#route-provider option')).filter((_, i) => i !== 1),
    ['rgb(255, 255, 255)', 'rgb(17, 17, 17)'],
  );
  // The checkbox keeps its natural width beside 100 % fields.
  const widths = await panel.js(
    `return [document.getElementById("route-enabled").getBoundingClientRect().width, document.getElementById("route-name").getBoundingClientRect().width];`,
  );
  assert.ok(widths[0] < 40 && widths[1] > 200, JSON.stringify(widths));

  await chooseTheme('qz');
  await panel.show('dashboard', `document.querySelectorAll("#providers-list .badge").length === 3`);
  await panel.animationsDone();
  await setPill('online');
  const accent = 'rgb(89, 36, 107)';
  assert.deepEqual(await colours('#backend-status'), ['rgb(32, 32, 32)', accent, 'rgb(230, 212, 238)']);
  assert.deepEqual(await colours('#providers-list .badge.online'), ['rgb(32, 32, 32)', accent, 'rgb(230, 212, 238)']);
  assert.deepEqual(await colours('.brand-mark'), ['rgb(24, 24, 24)', accent, 'rgb(216, 181, 230)']);
  assert.equal((await colours('.card', '::before'))[0], accent);
  assert.equal((await colours('.nav-item.active'))[1], accent);
  assert.deepEqual(await colours('.main'), ['rgb(11, 11, 11)', 'rgb(242, 242, 242)', 'rgb(242, 242, 242)']);

  await chooseTheme('mono');
  await panel.show('dashboard', `document.querySelectorAll("#providers-list .badge").length === 3`);
  await panel.animationsDone();
  await setPill('online');
  assert.deepEqual(await colours('#backend-status'), ['rgb(32, 32, 32)', 'rgb(102, 102, 102)', 'rgb(255, 255, 255)']);
  await setPill('offline');
  assert.deepEqual(await colours('#backend-status'), ['rgb(17, 17, 17)', 'rgb(51, 51, 51)', 'rgb(136, 136, 136)']);
  assert.equal((await colours('.card', '::before'))[0], 'rgb(74, 74, 74)');
  assert.deepEqual(await colours('#providers-list .badge.error-http-401'), [
    'rgb(17, 17, 17)',
    'rgb(85, 85, 85)',
    'rgb(154, 154, 154)',
  ]);

  // Cards and panels lift on hover; rows do not move.
  await panel.hover('.card');
  assert.equal(await panel.style('.card', 'transform'), 'matrix(1, 0, 0, 1, 0, -2)');
  await panel.hover('#providers-list .row');
  assert.equal(await panel.style('#providers-list .row', 'transform'), 'none');
});

test('disabled header buttons: faded, not-allowed cursor, no scale', async () => {
  // Header buttons that stay in the page while their guarded action waits.
  const cases = [
    ['logs', 'GET', '/logs/:log', '#logs-refresh'],
    ['history', 'DELETE', '/history', '#history-clear'],
  ];
  for (const [page, method, pattern, button] of cases) {
    await panel.show(page, SETTLED);
    await panel.stubConfirm(true);
    const hold = gate();
    panel.fake.reset();
    panel.fake.route(method, pattern, { gate: hold, json: { success: true, entries: [] } });
    await panel.clickJs(button);
    await panel.fake.waitFor((r) => r.method === method);
    await panel.hover(button);
    const look = await panel.js(
      `const b = document.querySelector(arguments[0]); const s = getComputedStyle(b); return [b.disabled, s.opacity, s.cursor, s.transform];`,
      button,
    );
    hold.open();
    assert.deepEqual(look, [true, '0.55', 'not-allowed', 'none'], button);
    await panel.until(`!document.querySelector(arguments[0]).disabled`, {}, button);
  }
  panel.fake.reset();
});

test('an unknown stored theme gives the dark base and stays stored', async () => {
  await panel.js(`localStorage.setItem("qz_arvex_theme", "neon");`);
  await panel.driver.navigate().refresh();
  await panel.until(`document.getElementById("backend-status").textContent === "Backend: Online"`);
  await panel.show('settings', `document.querySelector(".theme-button")`);
  const state = await panel.js(
    `return { body: document.body.className, stored: localStorage.getItem("qz_arvex_theme"), active: document.querySelectorAll(".theme-button.active").length, bg: getComputedStyle(document.querySelector(".main")).backgroundColor };`,
  );
  assert.deepEqual(state, { body: '', stored: 'neon', active: 0, bg: 'rgb(11, 11, 11)' });
  await chooseTheme('mono');
});

// Sizes the window so that the page itself is `width` wide.
async function pageWidth(width) {
  for (let attempt = 0; attempt < 4; attempt++) {
    const inner = await panel.js(`return window.innerWidth`);
    if (inner === width) break;
    const rect = await panel.driver.manage().window().getRect();
    await panel.driver
      .manage()
      .window()
      .setRect({ width: rect.width + (width - inner), height: rect.height });
    await panel.until(
      `window.innerWidth !== arguments[0]`,
      { what: `the page to get wider or narrower than ${inner} px` },
      inner,
    );
  }
}

test('narrow layout from 1000 px down', async () => {
  await panel.show('providers', `document.querySelectorAll(".provider-card").length === 3`);
  const layoutAt = async (width) => {
    await pageWidth(width);
    return panel.js(`return {
      width: window.innerWidth,
      sidebar: getComputedStyle(document.querySelector(".sidebar")).display,
      app: getComputedStyle(document.getElementById("app")).gridTemplateColumns.split(" ").length,
      form: getComputedStyle(document.querySelector(".provider-form")).gridTemplateColumns.split(" ").length,
    };`);
  };
  const original = await panel.driver.manage().window().getRect();
  try {
    assert.deepEqual(await layoutAt(1000), { width: 1000, sidebar: 'none', app: 1, form: 1 });
    assert.deepEqual(await layoutAt(1001), { width: 1001, sidebar: 'block', app: 2, form: 3 });
    await layoutAt(1000);
    await panel.show('dashboard', `document.querySelectorAll("#providers-list .row").length === 3`);
    assert.equal(
      await panel.js(`return getComputedStyle(document.querySelector(".grid")).gridTemplateColumns.split(" ").length`),
      2,
    );
    await panel.screenshot('narrow-dashboard');
  } finally {
    await panel.driver.manage().window().setRect({ width: original.width, height: original.height });
  }
});

test('at 900 px a page menu in the top bar reaches every page; wide, the sidebar and top bar stay in view', async () => {
  const original = await panel.driver.manage().window().getRect();
  const labels = [
    'Dashboard',
    'Usage',
    'Providers',
    'Models',
    'Routing',
    'API',
    'Access Keys',
    'Test Chat',
    'Logs',
    'History',
    'Settings',
  ];
  try {
    await pageWidth(900);
    const shown = await panel.js(
      `const m = document.getElementById("page-menu"); return [getComputedStyle(m).display, getComputedStyle(document.querySelector(".sidebar")).display, [...m.options].map((o) => [o.value, o.textContent])];`,
    );
    assert.deepEqual(shown, ['block', 'none', PAGES.map((page, i) => [page, labels[i]])]);
    for (const [i, page] of PAGES.entries()) {
      await panel.setValue('#page-menu', page);
      await panel.waitText('#page-title', labels[i]);
      assert.equal(await panel.js(`return document.querySelector(".nav-item.active").dataset.page`), page);
    }
    // The menu follows a page chosen otherwise, too.
    await panel.js(`document.querySelector('.nav-item[data-page="logs"]').click();`);
    assert.equal(await panel.js(`return document.getElementById("page-menu").value`), 'logs');
    await panel.screenshot('narrow-menu');

    await pageWidth(1400);
    assert.equal(await panel.style('#page-menu', 'display'), 'none');
    await panel.show('api', `document.querySelectorAll(".api-block").length === 10`);
    await panel.js(`window.scrollTo(0, document.body.scrollHeight);`);
    const placed = await panel.js(
      `return { scrolled: window.scrollY, top: document.querySelector(".topbar").getBoundingClientRect().top, side: document.querySelector(".sidebar").getBoundingClientRect().top, covered: document.elementFromPoint(500, 20)?.closest(".topbar") !== null };`,
    );
    assert.ok(placed.scrolled > 200, JSON.stringify(placed));
    assert.deepEqual(
      { top: placed.top, side: placed.side, covered: placed.covered },
      { top: 0, side: 0, covered: true },
    );
    await panel.js(`window.scrollTo(0, 0);`);
  } finally {
    await panel.driver.manage().window().setRect({ width: original.width, height: original.height });
  }
});

test("a choice's open list is the page's own, in each theme's colours", async () => {
  const cases = [
    ['mono', 'rgb(11, 11, 11)', 'rgb(238, 238, 238)'],
    ['light', 'rgb(255, 255, 255)', 'rgb(17, 17, 17)'],
    ['qz', 'rgb(11, 11, 11)', 'rgb(238, 238, 238)'],
  ];
  for (const [theme, background, text] of cases) {
    await chooseTheme(theme);
    await panel.show('routing', `document.querySelector("#route-model option").value !== ""`);
    await panel.js(
      `window.__changes = 0; document.getElementById("route-match-type").addEventListener("change", () => window.__changes++);`,
    );
    await panel.click('#route-match-type');
    await panel.until(`document.querySelectorAll(".choice-list .choice-item").length === 3`, { what: 'the open list' });
    const items = await panel.js(
      `return [...document.querySelectorAll(".choice-item")].map((i) => [i.textContent, i.classList.contains("active")]);`,
    );
    assert.deepEqual(items, [
      ['keyword', true],
      ['length', false],
      ['fallback', false],
    ]);
    const list = await panel.js(
      `const s = getComputedStyle(document.querySelector(".choice-list")); return [s.backgroundColor, s.color];`,
    );
    assert.deepEqual(list, [background, text], theme);
    await panel.animationsDone();
    await panel.screenshot(`${theme}-choice-list`);
    await panel.click('.choice-item:nth-child(2)');
    await panel.until(`!document.querySelector(".choice-list")`, { what: 'the list closed' });
    assert.deepEqual(await panel.js(`return [document.getElementById("route-match-type").value, window.__changes]`), [
      'length',
      1,
    ]);
    // From the keyboard: Enter opens it, arrows move, Enter takes; Escape closes.
    await panel.driver.actions().sendKeys('\uE007').perform();
    await panel.until(`document.querySelector(".choice-list")`, { what: 'the list opened by Enter' });
    await panel.driver.actions().sendKeys('\uE015', '\uE007').perform();
    await panel.until(
      `!document.querySelector(".choice-list") && document.getElementById("route-match-type").value === "fallback"`,
      { what: 'fallback taken' },
    );
    await panel.driver.actions().sendKeys(' ').perform();
    await panel.until(`document.querySelector(".choice-list")`, { what: 'the list opened by space' });
    await panel.driver.actions().sendKeys('\uE00C').perform();
    await panel.until(`!document.querySelector(".choice-list")`, { what: 'the list closed by Escape' });
    assert.deepEqual(await panel.js(`return [document.getElementById("route-match-type").value, window.__changes]`), [
      'fallback',
      2,
    ]);
  }
  await chooseTheme('mono');
});

test('screenshots of every page in every theme', async () => {
  for (const theme of ['mono', 'light', 'qz']) {
    await chooseTheme(theme);
    for (const page of PAGES) {
      await panel.show(page, SETTLED);
      if (page === 'chat') {
        // Send is wired once the model choice is filled.
        await panel.until(`document.getElementById("chat-model").options.length > 1`);
        await panel.setValue('#chat-message', 'Say hello');
        await panel.clickJs('#chat-send');
        await panel.waitText('#chat-send', 'Send Streaming');
        await panel.until(`document.getElementById("chat-response").textContent.length > 0`);
        await panel.until(`document.getElementById("chat-answered-by").textContent !== "Looking up what answered..."`);
      }
      await panel.js(`window.scrollTo(0, 0); document.activeElement?.blur();`);
      await panel.pointAt(1, 1);
      await panel.screenshot(`${theme}-${page}`);
      // A long page once more at its end, under the top bar that stays.
      if (await panel.js(`return document.documentElement.scrollHeight > window.innerHeight`)) {
        await panel.js(`window.scrollTo(0, document.documentElement.scrollHeight);`);
        await panel.pointAt(1, 1);
        await panel.screenshot(`${theme}-${page}-end`);
        await panel.js(`window.scrollTo(0, 0);`);
      }
    }
  }
});
