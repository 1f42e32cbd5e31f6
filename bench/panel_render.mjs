// Render times of the control panel, measured inside the real engine with
// performance.now() through WebDriver, against a fake gateway on loopback.
//
//   xvfb-run -a -s "-screen 0 1920x1200x24" node bench/panel_render.mjs
//
// Needs build/qz_arvex_automation. Each figure is set beside a floor measured
// in the same page and the same run: the bare engine work of putting the
// same final markup into the document (innerHTML plus layout), or for the
// chat stream, the arrival of its bytes.
//
// A render is timed to the layout of what it shows first. Long lists show a
// screenful at once and render the rest over the following frames, so each
// list figure also gives when its last row was rendered; the floor is taken
// after that, with every row rendered, as before.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { BUILD_DIR, openPanel } from '#test-lib/rig.mjs';
import { startFakeGateway, PAGE_ORIGIN } from '#test-lib/fake_gateway.mjs';
import { commandName, descendantsOf, statFields } from './lib/proc.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS || 15);
const FRAME_MS = 16;
const WHOLE_LIMIT_MS = 60000;
// Long enough for the engine's allocator to hand freed memory back to the
// system (seen after about one second idle).
const IDLE_MS = 1500;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function dashboardAnswer() {
  const providers = {};
  for (let i = 0; i < 200; i++) {
    providers[`provider_${i}`] = {
      status: i % 7 ? 'online' : 'ERROR_HTTP_401',
      enabled: i % 3 !== 0,
      latency_ms: 10 + i,
      last_checked: '2025-01-01T10:00:00Z',
      details: {},
    };
  }
  const services = {};
  for (let i = 0; i < 50; i++)
    services[`service_${i}`] = { status: i % 5 ? 'online' : 'offline', description: `Background service number ${i}` };
  return {
    success: true,
    stats: {
      total_chats: 123456,
      successful_chats: 120000,
      failed_chats: 3456,
      success_rate: 97.2,
      average_latency_ms: 812.25,
    },
    summary: {
      provider_count: 200,
      online_provider_count: 171,
      enabled_provider_count: 133,
      model_count: 5000,
      routing_rule_count: 12,
      service_count: 50,
      online_service_count: 40,
    },
    providers,
    services,
  };
}

function modelsAnswer() {
  const models = [];
  for (let i = 0; i < 5000; i++) {
    models.push({
      name: `family-${i % 40}:${i}b-instruct-q4_K_M`,
      provider: ['ollama', 'ollama_cloud', 'openai'][i % 3],
      size: (i % 50) * 1024 ** 3 + 123456789,
      modified_at: '2025-01-02T09:00:00Z',
    });
  }
  return { success: true, models };
}

function historyAnswer() {
  const entries = [];
  const words = 'routing provider latency model request answer stream token context gateway'.split(' ');
  for (let i = 0; i < 1000; i++) {
    const text = (n) => Array.from({ length: n }, (_, k) => words[(i + k) % words.length]).join(' ');
    entries.push({
      timestamp: `2025-01-03T12:${String(i % 60).padStart(2, '0')}:00Z`,
      provider: ['ollama', 'openai', 'ollama_cloud'][i % 3],
      model: `model-${i % 20}`,
      route_rule: i % 4 ? `rule ${i % 9}` : '',
      latency_ms: 100 + (i % 900),
      success: i % 10 !== 0,
      prompt: `${text(45)} #${i}`,
      response: text(80),
      error: i % 10 ? '' : 'HTTP 500 from upstream',
    });
  }
  return { success: true, entries };
}

const DAY_MS = 86_400_000;

// 30 daily buckets for each of `groups` groups, as GET /usage answers.
function usageAnswer(groups) {
  const from = Math.floor(Date.now() / DAY_MS) * DAY_MS - 29 * DAY_MS;
  const bucketsOf = (g) =>
    Array.from({ length: 30 }, (_, i) => ({
      start: new Date(from + i * DAY_MS).toISOString(),
      requests: 100 + ((i * 7 + g * 13) % 90),
      failures: (i + g) % 5,
      prompt_tokens: 4000 + i * 10 + g,
      completion_tokens: 9000 + i * 20 + g,
      latency_ms_p50: 300 + ((i * g) % 200),
      latency_ms_p95: 900 + ((i * g) % 400),
    }));
  const series =
    groups === 0
      ? [{ group: 'all', buckets: bucketsOf(0) }]
      : Array.from({ length: groups }, (_, g) => ({ group: `provider_${g}/model-${g}`, buckets: bucketsOf(g) }));
  return {
    success: true,
    range: '30d',
    bucket_seconds: 86400,
    from: new Date(from).toISOString(),
    to: new Date(from + 30 * DAY_MS).toISOString(),
    series,
    totals: { requests: 1, failures: 0, prompt_tokens: 0, completion_tokens: 0 },
  };
}

function keysAnswer() {
  const keys = Array.from({ length: 200 }, (_, i) => ({
    name: `client-${i}`,
    prefix: `qzk_${String(i).padStart(4, '0')}`,
    created_at: '2026-01-01T00:00:00Z',
    last_used_at: i % 3 ? '2026-02-01T10:00:00Z' : null,
    enabled: i % 7 !== 0,
    expires_at: i % 5 ? null : '2027-01-01T00:00:00Z',
    allowed_providers: i % 2 ? ['ollama'] : [],
    allowed_models: i % 4 ? [] : ['ollama/llama3:8b', 'openai/gpt-4o-mini'],
    rpm: i % 3 ? 60 : null,
    tpd: i % 2 ? 100000 : null,
    max_streams: null,
  }));
  return { success: true, keys };
}

function keyUsageAnswer() {
  const days = Array.from({ length: 30 }, (_, i) => ({
    date: new Date(Date.now() - i * DAY_MS).toISOString().slice(0, 10),
    requests: i % 9,
    prompt_tokens: 10 * i,
    completion_tokens: 20 * i,
    failures: i % 2,
  }));
  return { success: true, name: 'client', days };
}

// GET /usage?range=30d of the real gateway over a history of `rows` rows
// spread over the last 30 days, written straight into its database before
// it starts: the median of `rounds` whole requests, as a client sees them.
async function measureUsageQuery(rows, rounds) {
  process.env.QZ_GATEWAY_BIN ??= path.join(BUILD_DIR, 'qz_arvex_gateway');
  const { makeDataDir, startGateway } = await import('../gateway/tests/lib/gateway_process.mjs');
  const dir = makeDataDir('qz-bench-usage-');
  try {
    const first = await startGateway({ dataDir: dir });
    await first.stop();
    const now = Date.now();
    const step = Math.floor((30 * DAY_MS - 60_000) / rows);
    // Rows like a chat's: a prompt and a 500-character answer, so that a
    // query reading the table's rows would pay for them.
    execFileSync('sqlite3', [
      path.join(dir, 'history.db'),
      `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${rows})
      INSERT INTO history (id, timestamp, provider, model, route_rule, latency_ms, success, prompt, response, error, prompt_tokens, completion_tokens, access_key, surface, at_ms)
      SELECT i, strftime('%Y-%m-%dT%H:%M:%fZ', (${now} - (${rows} - i) * ${step}) / 1000.0, 'unixepoch'), 'provider_' || (i % 3), 'model-' || (i % 10), '', 100 + i % 900, i % 20 != 0,
             'prompt number ' || i, hex(zeroblob(250)), '', 20 + i % 50, 100 + i % 300, 'key' || (i % 5), 'openai', ${now} - (${rows} - i) * ${step} FROM n;`,
    ]);
    const gw = await startGateway({ dataDir: dir });
    try {
      const figures = {};
      for (const query of ['range=30d', 'range=30d&group_by=model']) {
        const times = [];
        let total = 0;
        for (let round = 0; round < rounds + 2; round++) {
          const start = performance.now();
          const answer = await (await fetch(`${gw.url}/usage?${query}`)).json();
          const took = performance.now() - start;
          total = answer.totals.requests;
          if (round >= 2) times.push(took);
        }
        figures[query] = { ms: median(times), requests: total };
      }
      return figures;
    } finally {
      await gw.stop();
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Wraps the page's fetch so that the moment an answer's headers arrive is
// known, and forces layout once the watched list has been filled.
const INSTRUMENT = `
  if (!window.__benchFetch) {
    window.__benchFetch = window.fetch;
    window.fetch = async (...args) => {
      const response = await window.__benchFetch(...args);
      window.__answeredAt = performance.now();
      return response;
    };
  }`;

// In the page: whole(list) resolves with the time at which the list's last
// child is rendered (not display: none), checked once a frame, or after
// WHOLE_LIMIT_MS at the latest.
const WHOLE = `
  const whole = (list) => new Promise((resolve) => {
    const limit = performance.now() + ${WHOLE_LIMIT_MS};
    const check = () => {
      const last = list.lastElementChild;
      const now = performance.now();
      if (!last || getComputedStyle(last).display !== "none" || now > limit) resolve(now);
      else requestAnimationFrame(check);
    };
    check();
  });`;

// In the page: floorBeside(list) does the same in a scratch copy of the
// list placed right after it, removed again at once, so that the page's own
// rows stay in the list for the next step. A search works on the cards the
// page built; rows put in by the floor would be foreign to it.
const FLOOR_BESIDE = `
  const floorBeside = (list) => {
    const html = list.innerHTML;
    const copy = list.cloneNode(false);
    copy.removeAttribute("id");
    list.after(copy);
    document.body.getBoundingClientRect();
    const start = performance.now();
    copy.innerHTML = html;
    document.body.getBoundingClientRect();
    const took = performance.now() - start;
    copy.remove();
    return took;
  };`;

// In the page: floor(list) puts the list's own markup back in place by
// innerHTML and gives the time that took, with the layout.
const FLOOR = `
  const floor = (list) => {
    const html = list.innerHTML;
    list.textContent = "";
    document.body.getBoundingClientRect();
    const start = performance.now();
    list.innerHTML = html;
    document.body.getBoundingClientRect();
    return performance.now() - start;
  };`;

async function measureRender(panel, page, listId, rowSelector, rows) {
  const results = [];
  for (let round = 0; round < ROUNDS + 2; round++) {
    const result = await panel.executeAsyncScript(
      `const [page, listId, rowSelector, rows, done] = arguments;
       ${INSTRUMENT}
       ${WHOLE}
       ${FLOOR}
       const content = document.getElementById("page-content");
       const observer = new MutationObserver(async () => {
         const list = document.getElementById(listId);
         if (!list || list.querySelectorAll(rowSelector).length !== rows) return;
         document.body.getBoundingClientRect();
         const render = performance.now() - window.__answeredAt;
         observer.disconnect();
         const rendered = (await whole(list)) - window.__answeredAt;
         // The floor: the same markup put in place by the engine alone.
         done({ render, whole: rendered, floor: floor(list) });
       });
       observer.observe(content, { childList: true, subtree: true });
       document.querySelector('.nav-item[data-page="' + page + '"]').click();`,
      page,
      listId,
      rowSelector,
      rows,
    );
    if (round >= 2) results.push(result);
  }
  return medians(results);
}

// The median of each figure over the rounds.
function medians(results) {
  return Object.fromEntries(Object.keys(results[0]).map((key) => [key, median(results.map((result) => result[key]))]));
}

// The engine's own parse of the Models list's final markup into a scratch
// list, right after the previous parse (memory still held) and after
// IDLE_MS idle (memory handed back), with the web process's minor page
// faults over each. The page's render in the flow above comes after an idle
// spell, so this tells how much of it is the machine's cost of fresh memory.
async function measureIdleParse(panel, driverPid) {
  const web = descendantsOf(driverPid).find((pid) => commandName(pid).startsWith('WebKitWebProc'));
  if (web === undefined) return null;
  const faults = () => Number(statFields(web)[7]);
  await panel.executeScript(
    `const list = document.getElementById("models-page-list");
     window.__benchMarkup = list.innerHTML;
     window.__benchScratch = list.cloneNode(false);
     window.__benchScratch.removeAttribute("id");
     list.after(window.__benchScratch);`,
  );
  const parse = `const scratch = window.__benchScratch;
    const start = performance.now();
    scratch.innerHTML = window.__benchMarkup;
    const took = performance.now() - start;
    scratch.textContent = "";
    return took;`;
  const warm = { ms: [], faults: [] };
  const idle = { ms: [], faults: [] };
  for (let round = 0; round < ROUNDS; round++) {
    for (const [kind, pause] of [
      [warm, 0],
      [idle, IDLE_MS],
    ]) {
      await new Promise((resolve) => setTimeout(resolve, pause));
      const before = faults();
      kind.ms.push(await panel.executeScript(parse));
      kind.faults.push(faults() - before);
    }
  }
  await panel.executeScript(
    'window.__benchScratch.remove(); delete window.__benchScratch; delete window.__benchMarkup;',
  );
  return {
    warm: { ms: median(warm.ms), faults: median(warm.faults) },
    idle: { ms: median(idle.ms), faults: median(idle.faults) },
  };
}

async function measureSearch(panel) {
  await panel.executeAsyncScript(
    `const done = arguments[0];
     document.querySelector('.nav-item[data-page="history"]').click();
     const wait = () => (document.querySelectorAll(".history-card").length === 1000 ? done() : setTimeout(wait, 20));
     wait();`,
  );
  const results = [];
  const terms = ['rout', 'provider lat', '#99', 'stream', 'zzz', ''];
  for (let round = 0; round < ROUNDS + 2; round++) {
    const term = terms[round % terms.length];
    const result = await panel.executeAsyncScript(
      `const [term, done] = arguments;
       ${WHOLE}
       ${FLOOR_BESIDE}
       const search = document.getElementById("history-search");
       const list = document.getElementById("history-list");
       document.body.getBoundingClientRect();
       const start = performance.now();
       search.value = term;
       search.dispatchEvent(new Event("input", { bubbles: true }));
       document.body.getBoundingClientRect();
       const render = performance.now() - start;
       whole(list).then((at) => done({ render, whole: at - start, floor: floorBeside(list) }));`,
      term,
    );
    if (round >= 2) results.push(result);
  }
  return medians(results);
}

// Keystrokes as typed: one a frame, each on the list the one before left,
// with no floor between them.
async function measureTyping(panel) {
  const typed = await panel.executeAsyncScript(
    `const done = arguments[0];
     const search = document.getElementById("history-search");
     const text = "provider lat";
     const times = [];
     const type = (n) => {
       document.body.getBoundingClientRect();
       const start = performance.now();
       search.value = text.slice(0, n);
       search.dispatchEvent(new Event("input", { bubbles: true }));
       document.body.getBoundingClientRect();
       times.push(performance.now() - start);
       if (n < text.length) requestAnimationFrame(() => type(n + 1));
       else done(times);
     };
     search.value = "";
     search.dispatchEvent(new Event("input", { bubbles: true }));
     requestAnimationFrame(() => type(1));`,
  );
  return median(typed);
}

async function measureStream(panel, fake, pieces, pieceSize) {
  const piece = 'x'.repeat(pieceSize - 1) + '\n';
  fake.route('POST', '/chat/stream', { chunks: Array.from({ length: pieces }, () => piece) });
  await panel.executeAsyncScript(
    `const done = arguments[0];
     document.querySelector('.nav-item[data-page="chat"]').click();
     const wait = () => (document.getElementById("chat-model")?.options.length > 1 ? done() : setTimeout(wait, 20));
     wait();`,
  );
  return panel.executeAsyncScript(
    `const [expected, done] = arguments;
     if (!window.__streamFetch) {
       window.__streamFetch = window.fetch;
       // Passes the body through, noting when each piece reached the page.
       window.fetch = async (...args) => {
         const response = await window.__streamFetch(...args);
         if (!String(args[0]).endsWith("/chat/stream")) return response;
         window.__firstByte = null;
         const tap = new TransformStream({ transform(chunk, controller) {
           const now = performance.now();
           window.__firstByte ??= now;
           window.__lastByte = now;
           controller.enqueue(chunk);
         } });
         return new Response(response.body.pipeThrough(tap), { status: response.status, headers: response.headers });
       };
     }
     const box = document.getElementById("chat-response");
     let lastShown = 0;
     let shown = 0;
     const observer = new MutationObserver((records) => {
       for (const record of records) for (const node of record.addedNodes) shown += node.textContent.length;
       lastShown = performance.now();
     });
     observer.observe(box, { childList: true, characterData: true, subtree: true });
     document.getElementById("chat-message").value = "stream";
     document.getElementById("chat-send").click();
     const wait = () => {
       if (document.getElementById("chat-send").disabled) return setTimeout(wait, 20);
       observer.disconnect();
       done({ shown, expected, received: window.__lastByte - window.__firstByte, lag: lastShown - window.__lastByte, total: lastShown - window.__firstByte });
     };
     setTimeout(wait, 20);`,
    pieces * pieceSize,
  );
}

async function main() {
  const fake = await startFakeGateway({ origin: PAGE_ORIGIN });
  fake.route('GET', '/dashboard', { json: dashboardAnswer() });
  fake.route('GET', '/models', { json: modelsAnswer() });
  fake.route('GET', '/history', { json: historyAnswer() });
  fake.route('GET', '/usage', (request) => ({ json: usageAnswer(request.query.group_by ? 10 : 0) }));
  fake.route('GET', '/access-keys', { json: keysAnswer() });
  fake.route('GET', '/access-keys/:name/usage', { json: keyUsageAnswer() });
  const app = await openPanel({ gatewayUrl: fake.url });
  try {
    const driver = app.driver;
    // A round waits for its list to be rendered whole, which on a loaded
    // machine can outlast the driver's default script limit.
    await driver.manage().setTimeouts({ script: WHOLE_LIMIT_MS + 30000 });
    const rows = [];
    const dash = await measureRender(driver, 'dashboard', 'providers-list', '.row', 200);
    rows.push(['Dashboard, 200 providers + 50 services', dash, 16]);
    const models = await measureRender(driver, 'models', 'models-page-list', '.row', 5000);
    rows.push(['Models, 5,000 rows', models, 50]);
    const idleParse = await measureIdleParse(driver, app.driverPid);
    // The Usage page grouped by model: its charts and a table of 10 groups.
    await driver.executeAsyncScript(
      `const done = arguments[0];
       document.querySelector('.nav-item[data-page="usage"]').click();
       const wait = () => {
         const group = document.getElementById("usage-group");
         if (!group) return setTimeout(wait, 20);
         document.querySelector('.range-button[data-range="30d"]').click();
         group.value = "model";
         group.dispatchEvent(new Event("change"));
         done();
       };
       wait();`,
    );
    const usage = await measureRender(driver, 'usage', 'usage-groups', 'tbody tr', 10);
    rows.push(['Usage, 30 days x 10 groups (3 charts + table)', usage, 16]);
    const keys = await measureRender(driver, 'keys', 'keys-list', '.key-card', 200);
    rows.push(['Access Keys, 200 keys', keys, 16]);
    const search = await measureSearch(driver);
    rows.push(['History search keystroke, 1,000 entries', search, 16]);
    const typing = await measureTyping(driver);

    console.log(`Render times, median of ${ROUNDS} rounds (ms); floor = same markup by innerHTML + layout`);
    for (const [name, { render, whole, floor }, goal] of rows) {
      console.log(
        `  ${name.padEnd(44)} render ${render.toFixed(2).padStart(7)}  goal ${String(goal).padStart(2)} ${render <= goal ? 'met   ' : 'missed'}  floor ${floor.toFixed(2).padStart(7)}  render/floor ${(render / floor).toFixed(2).padStart(5)}  render/16ms-frame ${(render / FRAME_MS).toFixed(2)}  last row rendered ${whole.toFixed(0).padStart(5)}`,
      );
    }
    console.log(`  History search, keystrokes typed one a frame (no floor between): median ${typing.toFixed(2)} ms`);
    if (idleParse) {
      const { warm, idle } = idleParse;
      console.log('Models markup parsed by the engine alone (no layout), by how long the page was idle before');
      console.log(
        `  right after the last parse ${warm.ms.toFixed(2).padStart(7)} ms, ${String(warm.faults).padStart(5)} page faults`,
      );
      console.log(
        `  after ${IDLE_MS} ms idle       ${idle.ms.toFixed(2).padStart(7)} ms, ${String(idle.faults).padStart(5)} page faults; idle/warm ${(idle.ms / warm.ms).toFixed(2)}`,
      );
    } else {
      console.log('Models markup parse by idle time: the web process was not found under the driver');
    }

    const usageQuery = await measureUsageQuery(100_000, ROUNDS);
    console.log('Gateway GET /usage over 100,000 history rows in 30 days, whole request (median, ms; goal 50)');
    for (const [query, { ms, requests }] of Object.entries(usageQuery)) {
      console.log(
        `  ${query.padEnd(28)} ${ms.toFixed(2).padStart(7)} ms  ${ms <= 50 ? 'met' : 'missed'}  (${requests} requests summed)`,
      );
    }

    const stream = await measureStream(driver, fake, 10000, 100);
    console.log('Test Chat, 1 MB reply in 10,000 pieces');
    console.log(`  characters shown ${stream.shown} of ${stream.expected}`);
    console.log(
      `  bytes arriving (first to last) ${stream.received.toFixed(1)} ms; shown by ${stream.total.toFixed(1)} ms; shown/arrival ${(stream.total / stream.received).toFixed(2)}`,
    );
    console.log(`  last byte received to last byte shown: ${stream.lag.toFixed(2)} ms`);
  } finally {
    await app.quit();
    await fake.close();
  }
}

await main();
