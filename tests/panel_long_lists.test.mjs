// Long lists in the real engine: every row is in the document at once, the
// first screenful is rendered at once and the rest over the next frames, and
// in the end the list is the markup it has always been.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel } from '#test-lib/browser_suite.mjs';

let panel;
usePanel({}, (ready) => ({ panel } = ready));

const SEP = ' \u00b7 ';
const GIB = 1024 ** 3;
// Rendering a long list whole takes some frames; a loaded machine makes
// frames slow.
const WHOLE_MS = 120000;

function esc(text) {
  return String(text)
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('"', '&quot;');
}

// Every 250th name needs escaping.
function models(count) {
  return Array.from({ length: count }, (_, i) => ({
    name: i % 250 === 7 ? `<b>"m&${i}"</b>` : `model-${i}:7b`,
    provider: ['ollama', 'openai'][i % 2],
    size: (i % 9) * GIB,
    modified_at: `2025-01-${String((i % 28) + 1).padStart(2, '0')}`,
  }));
}

// The Models page's rows exactly as the page has always written them.
function modelsMarkup(list) {
  return list
    .map(({ name, provider, size, modified_at }) => {
      const sizeText = size ? `${Math.round(size / GIB)} GB` : 'Unknown size';
      return `<div class="row"><div><div class="row-title">${esc(name)}</div><div class="row-sub">${provider}${SEP}${sizeText}${SEP}${modified_at}</div></div><span class="badge online">available</span></div>`;
    })
    .join('');
}

function historyEntries(count) {
  return Array.from({ length: count }, (_, i) => ({
    timestamp: `t${i}`,
    provider: ['ollama', 'openai', 'ollama_cloud'][i % 3],
    model: `model-${i % 7}`,
    route_rule: i % 4 ? `rule ${i % 5}` : '',
    latency_ms: 100 + i,
    success: i % 10 !== 0,
    prompt: `question ${i} about routing`,
    response: `answer ${i}`,
    error: i % 10 ? '' : 'HTTP 500',
  }));
}

// How many children the list has, and which of them are rendered: the first,
// and all.
function listState(id) {
  return panel.js(
    `const list = document.getElementById(arguments[0]);
     const shown = (e) => getComputedStyle(e).display !== "none";
     return { count: list.childElementCount, firstShown: shown(list.firstElementChild), allShown: Array.from(list.children).every(shown) };`,
    id,
  );
}

function renderedWhole(id) {
  return panel.until(
    `Array.from(document.getElementById(arguments[0])?.children ?? []).every((e) => getComputedStyle(e).display !== "none")`,
    { timeoutMs: WHOLE_MS, what: `every row of #${id} rendered` },
    id,
  );
}

function innerHtml(id) {
  return panel.js(`return document.getElementById(arguments[0]).innerHTML`, id);
}

// Whether the list holds exactly the nodes `markup` parses to; on a
// difference, the text around where it starts.
async function assertHolds(id, markup, message) {
  const found = await panel.js(
    `const template = document.createElement("template");
     template.innerHTML = arguments[1];
     const want = template.innerHTML;
     const got = document.getElementById(arguments[0]).innerHTML;
     if (got === want) return null;
     let at = 0;
     while (got[at] === want[at]) at++;
     return { at, got: got.slice(Math.max(0, at - 80), at + 80), want: want.slice(Math.max(0, at - 80), at + 80) };`,
    id,
    markup,
  );
  assert.equal(found, null, `${message}: ${JSON.stringify(found)}`);
}

test('long lists: all rows at once, the first screenful rendered at once, the rest soon after', async () => {
  const providers = Object.fromEntries(
    Array.from({ length: 300 }, (_, i) => [
      `p${i}`,
      { status: 'online', enabled: true, latency_ms: i, last_checked: 't' },
    ]),
  );
  const services = Object.fromEntries(
    Array.from({ length: 80 }, (_, i) => [`s${i}`, { status: 'online', description: `service ${i}` }]),
  );
  panel.fake.route('GET', '/dashboard', { json: { success: true, stats: {}, summary: {}, providers, services } });
  panel.fake.route('GET', '/models', { json: { models: models(3000) } });
  panel.fake.route('GET', '/history', { json: { entries: historyEntries(600) } });
  const cases = [
    [
      'dashboard',
      [
        ['providers-list', 300],
        ['services-list', 80],
      ],
    ],
    ['models', [['models-page-list', 3000]]],
    ['history', [['history-list', 600]]],
  ];
  for (const [page, lists] of cases) {
    const [firstId, firstCount] = lists[0];
    await panel.show(page, `document.getElementById("${firstId}")?.childElementCount === ${firstCount}`);
    const first = await listState(firstId);
    assert.deepEqual([first.count, first.firstShown], [firstCount, true], page);
    for (const [id, count] of lists) {
      await renderedWhole(id);
      assert.deepEqual(await listState(id), { count, firstShown: true, allShown: true }, id);
    }
  }
  assert.equal(await panel.text('#history-filter-summary'), '600 of 600 entries shown');
});

test("long lists: the rows rendered in the end are the list's markup as always", async () => {
  const list = models(3000);
  panel.fake.route('GET', '/models', { json: { models: list } });
  await panel.show('models', `document.getElementById("models-page-list")?.childElementCount === 3000`);
  await renderedWhole('models-page-list');
  await assertHolds('models-page-list', modelsMarkup(list), 'models');
  assert.equal(await panel.js(`return document.querySelectorAll("#page-content b").length`), 0);
});

test('long lists: a refresh or a page left while rows are still to come', async () => {
  const list = models(4000);
  panel.fake.route('GET', '/models', { json: { models: list } });
  const MODELS_READY = `document.getElementById("models-page-list")?.childElementCount === 4000`;
  const steps = [
    ['refresh', () => panel.clickJs('#models-refresh')],
    [
      'another page and back',
      async () => {
        await panel.show('dashboard', `document.querySelectorAll("#providers-list .row").length === 3`);
        assert.deepEqual(await listState('providers-list'), { count: 3, firstShown: true, allShown: true });
        await panel.show('models');
      },
    ],
  ];
  for (const [name, step] of steps) {
    await panel.show('models', MODELS_READY);
    await step();
    await panel.until(MODELS_READY);
    await renderedWhole('models-page-list');
    await assertHolds('models-page-list', modelsMarkup(list), name);
  }
});

test('history over many entries: keystrokes show the matching cards in order, the same cards each time', async () => {
  const entries = historyEntries(600);
  panel.fake.route('GET', '/history', { json: { entries } });
  await panel.show('history', `document.getElementById("history-list")?.childElementCount === 600`);
  await renderedWhole('history-list');
  const all = await innerHtml('history-list');
  const titles = () =>
    panel.js(
      `return Array.from(document.querySelectorAll("#history-list .history-card .row-title")).map((t) => t.textContent)`,
    );
  const matching = (keep) => entries.filter(keep).map((e) => e.timestamp);
  const cases = [
    ['question 5', matching((e) => e.prompt.startsWith('question 5'))],
    ['answer 59', matching((e) => e.response.startsWith('answer 59'))],
    ['rule 3', matching((e) => e.route_rule === 'rule 3')],
    ['zzz', []],
    ['', matching(() => true)],
    ['http 500', matching((e) => e.error === 'HTTP 500')],
  ];
  for (const [search, expected] of cases) {
    await panel.setValue('#history-search', search);
    assert.equal(await panel.text('#history-filter-summary'), `${expected.length} of 600 entries shown`, search);
    assert.deepEqual(await titles(), expected, search);
    if (expected.length === 0) assert.equal(await panel.text('#history-list'), 'No matching history entries.');
  }
  await panel.setValue('#history-search', '');
  await renderedWhole('history-list');
  await assertHolds('history-list', all, 'history after the searches');
});

test('history over many entries: a keystroke keeps the cards that still match rendered where they were, and the text stays text', async () => {
  const entries = historyEntries(600).map((entry, i) =>
    i % 50 === 3 ? { ...entry, prompt: `<img src=x onerror="window.__injected = 1"> question ${i} & "more"` } : entry,
  );
  panel.fake.route('GET', '/history', { json: { entries } });
  await panel.show('history', `document.getElementById("history-list")?.childElementCount === 600`);
  await renderedWhole('history-list');
  const all = await innerHtml('history-list');
  // Every card the load built, to tell the same node from a rebuilt one.
  await panel.js(`window.__cards = new Set(document.getElementById("history-list").children);`);
  // One keystroke; what the list holds right after it, before any frame.
  const keystroke = (search) =>
    panel.js(
      `const list = document.getElementById("history-list");
       const shown = (e) => getComputedStyle(e).display !== "none";
       const renderedBefore = Array.from(list.children).filter(shown);
       const input = document.getElementById("history-search");
       input.value = arguments[0];
       input.dispatchEvent(new Event("input", { bubbles: true }));
       const children = Array.from(list.children);
       return {
         titles: children.map((c) => c.querySelector(".row-title").textContent),
         sameNodes: children.every((c) => window.__cards.has(c)),
         stayedRendered: renderedBefore.filter((c) => c.parentNode === list).every(shown),
         firstShown: children.length === 0 || shown(children[0]),
       };`,
      search,
    );
  const matching = (keep) => entries.filter(keep).map((e) => e.timestamp);
  const cases = [
    // Narrowing, narrowing again, widening, a disjoint set, everything.
    ['question 1', matching((e) => e.prompt.includes('question 1'))],
    ['question 15', matching((e) => e.prompt.includes('question 15'))],
    ['question 1', matching((e) => e.prompt.includes('question 1'))],
    ['question 2', matching((e) => e.prompt.includes('question 2'))],
    ['&', matching((e) => e.prompt.includes('&'))],
    ['', matching(() => true)],
  ];
  for (const [search, expected] of cases) {
    const state = await keystroke(search);
    assert.ok(expected.length > 0, search);
    assert.deepEqual(state, { titles: expected, sameNodes: true, stayedRendered: true, firstShown: true }, search);
    assert.equal(await panel.text('#history-filter-summary'), `${expected.length} of 600 entries shown`, search);
    await renderedWhole('history-list');
  }
  await assertHolds('history-list', all, 'history after the searches');
  const injected = await panel.js(
    `return { images: document.querySelectorAll("#history-list img").length, ran: window.__injected ?? null }`,
  );
  assert.deepEqual(injected, { images: 0, ran: null });
  const shownPrompt = await panel.js(
    `return Array.from(document.querySelectorAll("#history-list .history-text")).map((t) => t.textContent).find((t) => t.includes("question 3 "))`,
  );
  assert.equal(shownPrompt, `<img src=x onerror="window.__injected = 1"> question 3 & "more"`);
});
