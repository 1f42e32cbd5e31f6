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

import { openPanel } from '#test-lib/rig.mjs';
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
