// History and Settings pages in the real engine against the fake gateway.

import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import { startPanel, rig } from "./lib/panel_driver.mjs";
import { gate, startFakeGateway } from "./lib/fake_gateway.mjs";

let panel;
let dataHome;

before(async () => {
  dataHome = await rig.freshDataHome();
  panel = await startPanel({ dataHome });
});

after(async () => {
  await panel?.quit();
  if (dataHome) await fs.rm(dataHome, { recursive: true, force: true });
});

beforeEach(() => {
  panel.fake.reset();
});

const LONG = "x".repeat(230) + "needle-beyond-preview";
const ENTRIES = [
  { timestamp: "t1", provider: "openai", model: "gpt", route_rule: "code", latency_ms: 10, success: true, prompt: "Hello WORLD end", response: "start of reply", error: "" },
  { timestamp: "t2", provider: "Ollama", model: "llama", route_rule: "", latency_ms: 20, success: false, prompt: LONG, response: "", error: "E".repeat(300) },
  { timestamp: "t3", provider: "", model: "m", latency_ms: 30, prompt: "no provider", response: "r" },
  { timestamp: "t4", provider: "ollama", model: "qwen", route_rule: null, latency_ms: 40, success: true, prompt: "p", response: "🙂".repeat(120), error: null },
];

const HISTORY_READY = `document.getElementById("history-list") && document.getElementById("history-list").textContent !== "Loading history..."`;

function shownCards() {
  return panel.js(`return { summary: document.getElementById("history-filter-summary").textContent,
    cards: Array.from(document.querySelectorAll(".history-card")).map((c) => c.querySelector(".row-title").textContent),
    list: document.getElementById("history-list").children.length ? null : document.getElementById("history-list").textContent };`);
}

test("history cards, previews and provider choices", async () => {
  panel.fake.route("GET", "/history", { json: { entries: ENTRIES } });
  await panel.show("history", HISTORY_READY);
  assert.equal(panel.fake.requests[0].path, "/history?limit=50");
  const cards = await panel.js(`return Array.from(document.querySelectorAll(".history-card")).map((c) => [
    c.querySelector(".row-sub").textContent, c.querySelector(".badge").className, c.querySelector(".badge").textContent,
    Array.from(c.querySelectorAll(".history-section")).map((s) => [s.querySelector(".label").textContent, s.querySelector(".history-text").textContent])]);`);
  assert.deepEqual(cards[0], ["openai · gpt · route code · 10 ms", "badge success", "success", [["Prompt", "Hello WORLD end"], ["Response", "start of reply"]]]);
  assert.deepEqual(cards[1], ["Ollama · llama · route manual · 20 ms", "badge error", "failed", [["Prompt", LONG.slice(0, 220)], ["Response", "E".repeat(300)]]]);
  assert.deepEqual(cards[2].slice(0, 3), [" · m · route manual · 30 ms", "badge error", "failed"]);
  // 220 UTF-16 code units: 110 emoji of two units each.
  assert.equal(cards[3][3][1][1], "🙂".repeat(110));
  const options = await panel.js(`return Array.from(document.getElementById("history-provider").options).map((o) => [o.value, o.textContent, o.selected]);`);
  // The configured providers and those of the entries, each once.
  assert.deepEqual(options, [["all", "All Providers", true], ["Ollama", "Ollama", false], ["ollama", "ollama", false], ["ollama_cloud", "ollama_cloud", false], ["openai", "openai", false]]);
  assert.deepEqual(await shownCards(), { summary: "4 of 4 entries shown", cards: ["t1", "t2", "t3", "t4"], list: null });
});

test("history filters: provider, status, then search, with the summary", async () => {
  panel.fake.route("GET", "/history", { json: { entries: ENTRIES } });
  await panel.show("history", HISTORY_READY);
  const cases = [
    [{ provider: "all", status: "failed", search: "" }, "2 of 4 entries shown", ["t2", "t3"]],
    [{ provider: "all", status: "success", search: "" }, "2 of 4 entries shown", ["t1", "t4"]],
    [{ provider: "ollama", status: "all", search: "" }, "1 of 4 entries shown", ["t4"]],
    [{ provider: "all", status: "all", search: "  hello world  " }, "1 of 4 entries shown", ["t1"]],
    // The fields are joined with single spaces: the prompt's end meets the response's start.
    [{ provider: "all", status: "all", search: "END START" }, "1 of 4 entries shown", ["t1"]],
    [{ provider: "all", status: "all", search: "needle-beyond" }, "1 of 4 entries shown", ["t2"]],
    [{ provider: "all", status: "all", search: "manual" }, "0 of 4 entries shown", null],
    [{ provider: "Ollama", status: "success", search: "" }, "0 of 4 entries shown", null],
    [{ provider: "all", status: "all", search: "code" }, "1 of 4 entries shown", ["t1"]],
  ];
  for (const [{ provider, status, search }, summary, cards] of cases) {
    await panel.setValue("#history-provider", provider);
    await panel.setValue("#history-status", status);
    await panel.setValue("#history-search", search);
    const shown = await shownCards();
    assert.deepEqual(shown, { summary, cards: cards ?? [], list: cards ? null : "No matching history entries." }, JSON.stringify([provider, status, search]));
  }

  // A load resets the provider choice and keeps search and status.
  await panel.setValue("#history-search", "");
  await panel.setValue("#history-status", "success");
  await panel.setValue("#history-provider", "openai");
  assert.equal((await shownCards()).summary, "1 of 4 entries shown");
  panel.fake.reset();
  panel.fake.route("GET", "/history", { json: { entries: ENTRIES } });
  await panel.clickJs("#history-refresh");
  await panel.fake.waitFor(() => true);
  await panel.until(`document.getElementById("history-provider").value === "all" && document.querySelectorAll(".history-card").length === 2`);
  assert.deepEqual(await shownCards(), { summary: "2 of 4 entries shown", cards: ["t1", "t4"], list: null });

  // A failed load keeps the last entries for the next filter change.
  panel.fake.reset();
  panel.fake.route("GET", "/history", { status: 500 });
  await panel.until(`!document.getElementById("history-refresh").disabled`);
  await panel.clickJs("#history-refresh");
  await panel.waitText("#history-list", "Could not load history: HTTP 500");
  assert.equal((await panel.pill()).cls, "status-pill offline");
  await panel.setValue("#history-status", "all");
  assert.deepEqual(await shownCards(), { summary: "4 of 4 entries shown", cards: ["t1", "t2", "t3", "t4"], list: null });
});

test("history limit, empty history and clear", async () => {
  panel.fake.route("GET", "/history", { json: { entries: [] } });
  await panel.show("history", HISTORY_READY);
  assert.deepEqual(await shownCards(), { summary: "0 of 0 entries shown", cards: [], list: "No matching history entries." });
  panel.fake.reset();
  await panel.setValue("#history-limit", "");
  await panel.fake.waitFor(() => true);
  await panel.setValue("#history-limit", "1000");
  await panel.fake.waitFor((r) => r.path.endsWith("1000"));
  assert.deepEqual(panel.fake.requests.map((r) => r.path), ["/history?limit=50", "/history?limit=1000"]);

  panel.fake.reset();
  await panel.recordFetches();
  await panel.stubConfirm(false);
  await panel.clickJs("#history-clear");
  assert.deepEqual(await panel.confirms(), ["Clear all conversation history?"]);
  // The guard frees the button once the declined action is over.
  await panel.until(`!document.getElementById("history-clear").disabled`);
  assert.deepEqual(await panel.fetches(), []);
  assert.equal(panel.fake.requests.length, 0);
  await panel.stubConfirm(true);
  await panel.clickJs("#history-clear");
  await panel.fake.waitFor((r) => r.method === "GET");
  assert.deepEqual(panel.fake.requests.map((r) => `${r.method} ${r.pathname}`), ["DELETE /history", "GET /history"]);

  // A failed clear loads nothing again.
  panel.fake.reset();
  panel.fake.route("DELETE", "/history", { status: 500 });
  await panel.until(`!document.getElementById("history-clear").disabled`);
  await panel.clickJs("#history-clear");
  await panel.fake.waitFor((r) => r.method === "DELETE");
  await panel.until(`!document.getElementById("history-clear").disabled`);
  assert.equal(panel.fake.calls("GET").length, 0);
});

const SETTINGS_READY = `document.getElementById("settings-status") && document.getElementById("settings-status").textContent !== "Loading status..."`;

function settingsState() {
  return panel.js(`return {
    host: document.getElementById("api-host").value, port: document.getElementById("api-port").value,
    preview: document.getElementById("api-base-preview").textContent, lan: document.getElementById("api-lan-preview").textContent,
    result: document.getElementById("api-settings-result").textContent, stored: localStorage.getItem("qz_arvex_api_base") };`);
}

test("settings: loads, LAN line, snapshot, failures", async () => {
  await panel.show("settings", SETTINGS_READY);
  assert.deepEqual(await settingsState(), { host: "127.0.0.1", port: String(panel.fake.port), preview: panel.fake.url, lan: "LAN URL: http://192.168.1.20:8000", result: "", stored: panel.fake.url });
  assert.equal(await panel.text("#settings-status"), JSON.stringify({ status: "running", version: "test", uptime_seconds: 12 }, null, 2));
  assert.deepEqual(panel.fake.requests.map((r) => r.pathname), ["/api-settings", "/network-info", "/status"]);

  panel.fake.reset();
  panel.fake.route("GET", "/api-settings", { json: { host: "", port: 0 } });
  panel.fake.route("GET", "/network-info", { status: 404 });
  await panel.show("settings", SETTINGS_READY);
  assert.deepEqual(await settingsState(), { host: "localhost", port: "8000", preview: panel.fake.url, lan: "LAN URL: unavailable", result: "", stored: panel.fake.url });

  // Gateway down: the load failure in the result line, the rest as drawn.
  panel.fake.reset();
  panel.fake.route("GET", "/api-settings", { hangUp: true });
  panel.fake.route("GET", "/status", { hangUp: true });
  await panel.show("settings", SETTINGS_READY);
  const down = await settingsState();
  assert.ok(down.result.startsWith("Could not load API settings: "), down.result);
  assert.deepEqual({ ...down, result: "" }, { host: "localhost", port: "8000", preview: panel.fake.url, lan: "LAN URL: checking...", result: "", stored: panel.fake.url });
  assert.ok((await panel.text("#settings-status")).startsWith("Could not load status: "));
  assert.equal((await panel.pill()).cls, "status-pill offline");
});

// Sends the panel back to the fake gateway, without a key, on a fresh start.
async function backToFake() {
  await panel.js(`localStorage.setItem("qz_arvex_api_base", arguments[0]); localStorage.removeItem("qz_arvex_access_key");`, panel.fake.url);
  await panel.driver.navigate().refresh();
  await panel.until(`document.getElementById("backend-status").textContent === "Backend: Online"`);
}

test("settings: the LAN line says when the gateway listens on loopback only", async () => {
  const cases = [
    [{ lan_url: "http://192.0.2.2:8000", reachable_from_lan: false }, { host: "127.0.0.1" }, "LAN URL: not reachable from the LAN (listening on loopback)"],
    [{ lan_url: "http://192.0.2.2:8000", reachable_from_lan: false }, { host: "10.0.0.5" }, "LAN URL: not reachable from the LAN (listening on 10.0.0.5)"],
    [{ lan_url: "http://192.0.2.2:8000", reachable_from_lan: true }, { host: "0.0.0.0" }, "LAN URL: http://192.0.2.2:8000"],
  ];
  for (const [network, listening, line] of cases) {
    panel.fake.reset();
    panel.fake.route("GET", "/network-info", { json: network });
    panel.fake.route("GET", "/api-settings", { json: { host: "localhost", port: 8000, base_url: panel.fake.url, listening } });
    await panel.show("settings", SETTINGS_READY);
    assert.equal(await panel.text("#api-lan-preview"), line);
  }
});

test("settings: the gateway's base_url is shown but not adopted; Connect to moves the panel, also after a restart", async () => {
  const other = await startFakeGateway({ origin: rig.PAGE_ORIGIN });
  try {
    panel.fake.route("GET", "/api-settings", { json: { host: "127.0.0.1", port: other.port, base_url: other.url } });
    await panel.show("settings", SETTINGS_READY);
    assert.equal((await settingsState()).stored, panel.fake.url);
    assert.equal(other.requests.length, 0);

    await panel.setValue("#api-connect-to", ` ${other.url}/ `);
    await panel.clickJs("#api-connect-save");
    await panel.waitText("#api-connect-result", `Connected to ${other.url}.`);
    assert.deepEqual(other.requests.map((r) => r.pathname), ["/api-settings", "/network-info", "/status"]);
    const moved = await settingsState();
    assert.deepEqual([moved.stored, moved.preview], [other.url, other.url]);
    await panel.show("models", `document.querySelectorAll("#models-page-list .row").length > 0`);
    assert.equal(other.calls("GET", "/models").length, 1);

    // A new start of the program begins with that address.
    await panel.app.quit();
    const app = await rig.openPanel({ dataHome });
    panel.app = app;
    panel.driver = app.driver;
    await other.waitFor((r) => r.pathname === "/dashboard");
  } finally {
    await backToFake();
    await other.close();
  }
});

test("settings: with the gateway down, the panel is pointed at a second one with an access key", async () => {
  const other = await startFakeGateway({ origin: rig.PAGE_ORIGIN });
  const down = `http://127.0.0.1:${await rig.freePort()}`;
  try {
    await panel.js(`localStorage.setItem("qz_arvex_api_base", arguments[0]);`, down);
    await panel.driver.navigate().refresh();
    await panel.until(`document.getElementById("backend-status").textContent === "Backend: Offline"`);
    await panel.show("settings", SETTINGS_READY);
    assert.ok((await panel.text("#api-settings-result")).startsWith("Could not load API settings: "));
    assert.equal(await panel.text("#api-access-key-state"), "Access key: none");

    // A malformed address is refused and changes nothing.
    await panel.setValue("#api-connect-to", "localhost:8011");
    await panel.clickJs("#api-connect-save");
    await panel.waitText("#api-connect-result", `Connect to must be an http or https address such as http://localhost:8000, not "localhost:8011".`);
    assert.equal((await settingsState()).stored, down);

    await panel.until(`!document.getElementById("api-connect-save").disabled`);
    await panel.setValue("#api-connect-to", other.url);
    await panel.setValue("#api-access-key", " qzk_test_secret_key ");
    await panel.clickJs("#api-connect-save");
    await panel.waitText("#api-connect-result", `Connected to ${other.url}.`);
    await panel.until(SETTINGS_READY);
    assert.equal((await panel.pill()).text, "Backend: Online");
    assert.equal(await panel.text("#api-settings-result"), "");
    // The key goes as Bearer with every request, and is never shown again.
    assert.ok(other.requests.length >= 3);
    for (const request of other.requests) assert.equal(request.headers.authorization, "Bearer qzk_test_secret_key", request.path);
    assert.equal(await panel.js(`return document.getElementById("api-access-key").value`), "");
    assert.equal(await panel.text("#api-access-key-state"), "Access key: set");
    assert.equal(await panel.js(`return document.documentElement.outerHTML.includes("qzk_test")`), false);

    // It stays for the next start, and is forgotten on request.
    await panel.driver.navigate().refresh();
    await other.waitFor((r) => r.pathname === "/dashboard" && r.headers.authorization === "Bearer qzk_test_secret_key");
    await panel.show("settings", SETTINGS_READY);
    assert.equal(await panel.text("#api-access-key-state"), "Access key: set");
    await panel.clickJs("#api-access-key-forget");
    await panel.waitText("#api-access-key-state", "Access key: none");
    other.reset();
    await panel.show("models", `document.querySelectorAll("#models-page-list .row").length > 0`);
    assert.equal(other.calls("GET", "/models")[0].headers.authorization, undefined);
  } finally {
    await backToFake();
    await other.close();
  }
});

test("settings: a save keeps the panel where it is and shows the gateway's words", async () => {
  await panel.show("settings", SETTINGS_READY);
  panel.fake.reset();
  panel.fake.route("POST", "/api-settings", { status: 500 });
  await panel.setValue("#api-host", "10.1.1.1");
  await panel.clickJs("#api-settings-save");
  await panel.waitText("#api-settings-result", "Save failed: HTTP 500");
  const refused = await settingsState();
  assert.deepEqual([refused.preview, refused.stored, (await panel.pill()).text], [panel.fake.url, panel.fake.url, "Backend: Online"]);

  const SAVED = "Saved. Restart backend with Arvex for host/port changes to take effect. Use host 0.0.0.0 for LAN access.";
  const LOCKOUT = 'Field "local_networks" must include the address this change comes from (127.0.0.1), or this machine would lose its settings.';
  const NOTICE = "Saved, but systemd passed the gateway its socket (qz-arvex-gateway.socket, http://127.0.0.1:8000), which it cannot re-bind.";
  const stays = (baseUrl) => ` The panel still connects to ${panel.fake.url}; set Connect to ${baseUrl} once the gateway listens there.`;
  const cases = [
    [["  ", ""], { host: "localhost", port: 8000 }, { json: { success: true } }, SAVED + stays("http://localhost:8000")],
    [[" gw.local ", "70000"], { host: "gw.local", port: 70000 }, { json: { success: true } }, SAVED + stays("http://gw.local:70000")],
    [["127.0.0.1", "8011"], { host: "127.0.0.1", port: 8011 }, { json: { success: true, message: NOTICE } }, NOTICE + stays("http://127.0.0.1:8011")],
    [["127.0.0.1", String(panel.fake.port)], { host: "127.0.0.1", port: panel.fake.port }, { json: { success: true } }, SAVED],
    [["127.0.0.1", "8011"], { host: "127.0.0.1", port: 8011 }, { status: 400, json: { success: false, error: LOCKOUT } }, `Save failed: HTTP 400: ${LOCKOUT}`],
  ];
  for (const [[host, port], body, reply, result] of cases) {
    panel.fake.reset();
    panel.fake.route("POST", "/api-settings", reply);
    await panel.until(`!document.getElementById("api-settings-save").disabled`);
    await panel.setValue("#api-host", host);
    await panel.setValue("#api-port", port);
    await panel.clickJs("#api-settings-save");
    await panel.waitText("#api-settings-result", result);
    assert.equal(panel.fake.calls("POST")[0].rawBody, JSON.stringify(body));
    const saved = await settingsState();
    assert.deepEqual([saved.preview, saved.stored, saved.host, saved.port], [panel.fake.url, panel.fake.url, host, port]);
  }
});

test("settings: copy and theme buttons", async () => {
  await panel.show("settings", SETTINGS_READY);
  await panel.js(`window.__copied = []; Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (t) => { if (window.__refuse) throw new Error("no"); window.__copied.push(t); } } });`);
  await panel.click("#api-base-copy");
  await panel.waitText("#api-settings-result", "Base URL copied.");
  assert.deepEqual(await panel.js(`return window.__copied`), [panel.fake.url]);
  await panel.js(`window.__refuse = true;`);
  await panel.click("#api-base-copy");
  await panel.waitText("#api-settings-result", "Copy failed.");
  await panel.js(`delete navigator.clipboard;`);

  for (const [theme, bodyClass] of [["light", "theme-light"], ["qz", "theme-qz"], ["mono", ""]]) {
    await panel.setValue("#api-host", "typed");
    panel.fake.reset();
    await panel.clickJs(`.theme-button[data-theme="${theme}"]`);
    await panel.until(SETTINGS_READY);
    await panel.fake.waitFor((r) => r.pathname === "/status");
    const state = await panel.js(`return [document.body.className, localStorage.getItem("qz_arvex_theme"), Array.from(document.querySelectorAll(".theme-button.active")).map((b) => b.dataset.theme), document.getElementById("api-host").value];`);
    assert.deepEqual(state, [bodyClass, theme, [theme], "127.0.0.1"]);
  }
});
