// Request helpers, escaping and the Dashboard, in the real engine against the
// fake gateway.

import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { startPanel } from "./lib/panel_driver.mjs";
import { defaultDashboard, gate } from "./lib/fake_gateway.mjs";

let panel;

before(async () => {
  panel = await startPanel();
});

after(async () => {
  await panel?.quit();
});

beforeEach(() => {
  panel.fake.reset();
});

const DASHBOARD_READY = `document.getElementById("providers-list")?.textContent !== "Loading providers..." || document.querySelector("#page-content h3")?.textContent === "Backend Unavailable"`;

async function showDashboard() {
  await panel.show("dashboard", DASHBOARD_READY);
  return panel.js(`
    const t = (id) => document.getElementById(id)?.textContent ?? null;
    return {
      values: ["total-chat-count", "success-rate", "average-latency", "failed-chat-count", "provider-count", "model-count", "routing-count", "service-count"].map(t),
      captions: ["success-sub", "provider-sub", "service-sub"].map(t),
      providers: Array.from(document.querySelectorAll("#providers-list .row")).map((r) => [r.querySelector(".row-title").textContent, r.querySelector(".row-sub").textContent, r.querySelector(".badge").className, r.querySelector(".badge").textContent]),
      services: Array.from(document.querySelectorAll("#services-list .row")).map((r) => [r.querySelector(".row-title").textContent, r.querySelector(".row-sub").textContent, r.querySelector(".badge").className, r.querySelector(".badge").textContent]),
      providerList: t("providers-list"),
      serviceList: t("services-list"),
      failure: document.querySelector("#page-content h3")?.textContent === "Backend Unavailable" ? document.querySelector("#page-content .list").textContent : null,
    };`);
}

test("request helpers: failures reach the page with their texts", async () => {
  const cases = [
    { name: "connection closed", reply: { hangUp: true }, text: (t) => t.startsWith("Could not load models: ") && !t.includes("HTTP") && t.length > 23, pill: "offline" },
    { name: "HTTP 503", reply: { status: 503 }, text: (t) => t === "Could not load models: HTTP 503", pill: "offline" },
    { name: "HTTP 503 in the gateway's words", reply: { status: 503, json: { success: false, error: "not ready" } }, text: (t) => t === "Could not load models: HTTP 503: not ready", pill: "online" },
    { name: "a proxy's page", reply: { status: 502, body: "<html>Bad Gateway</html>" }, text: (t) => t === "Could not load models: HTTP 502", pill: "offline" },
    { name: "not JSON", reply: { body: "<html>gateway</html>" }, text: (t) => t.startsWith("Could not load models: ") && !t.includes("HTTP") && t.length > 23, pill: "offline" },
    { name: "empty body", reply: { body: "" }, text: (t) => t.startsWith("Could not load models: ") && t.length > 23, pill: "offline" },
  ];
  for (const { name, reply, text, pill } of cases) {
    panel.fake.reset();
    panel.fake.route("GET", "/models", reply);
    await panel.show("models");
    const shown = await panel.waitChanged("#models-page-list", "Loading models...");
    assert.ok(text(shown), `${name}: ${shown}`);
    const pillText = pill === "online" ? "Backend: Online" : "Backend: Offline";
    assert.deepEqual(await panel.pill(), { text: pillText, cls: `status-pill ${pill}` }, name);
  }

  // A JSON answer that reports a failure still proves the gateway answered.
  panel.fake.reset();
  panel.fake.route("GET", "/logs/:log", { json: { success: false, error: "log file unreadable" } });
  await panel.show("logs");
  await panel.waitText("#logs-output", "log file unreadable");
  assert.deepEqual(await panel.pill(), { text: "Backend: Online", cls: "status-pill online" });

  // The pill turns online only after the body has parsed: an action whose
  // answer is not JSON leaves an offline pill offline.
  panel.fake.reset();
  panel.fake.route("GET", "/status", { status: 500 });
  panel.fake.route("POST", "/api-settings", { body: "OK" });
  await panel.show("settings");
  await panel.until(`document.getElementById("settings-status").textContent.startsWith("Could not load status")`);
  await panel.clickJs("#api-settings-save");
  await panel.until(`document.getElementById("api-settings-result").textContent.startsWith("Save failed: ")`);
  assert.equal((await panel.pill()).text, "Backend: Offline");
});

test("hostile gateway values are escaped in texts and attributes", async () => {
  const name = `<img src=x onerror="window.__pwned = 1">`;
  const status = `on" onmouseover="window.__pwned = 2`;
  const dashboard = defaultDashboard();
  dashboard.providers = { [name]: { status, enabled: true, latency_ms: 1, last_checked: "<b>now</b>" } };
  dashboard.services = { [name]: { status, description: "<script>window.__pwned = 3</script>" } };
  panel.fake.route("GET", "/dashboard", { json: dashboard });
  panel.fake.route("GET", "/providers", { json: { providers: { [name]: { enabled: true, api_key: "", base_url: `x" autofocus onfocus="window.__pwned = 4` } } } });
  panel.fake.route("GET", "/models", { json: { models: [{ name, provider: `"&amp;`, size: 1, modified_at: "<i>" }] } });

  const shown = await showDashboard();
  assert.deepEqual(shown.providers, [[name, "Enabled · 1 ms · checked <b>now</b>", `badge on" onmouseover="window.--pwned = 2`, status]]);
  assert.deepEqual(shown.services[0].slice(0, 2), [name, "<script>window.__pwned = 3</script>"]);

  await panel.show("providers", `document.querySelector(".provider-card")`);
  const card = await panel.js(`const c = document.querySelector(".provider-card"); return [c.dataset.provider, c.querySelector(".row-title").textContent, c.querySelector(".provider-base-url").value];`);
  assert.deepEqual(card, [name, name, `x" autofocus onfocus="window.__pwned = 4`]);

  await panel.show("models", `document.querySelector("#models-page-list .row")`);
  assert.equal(await panel.text("#models-page-list .row-sub"), `"&amp; · 0 GB · <i>`);

  const leaks = await panel.js(`return { pwned: window.__pwned ?? null, images: document.querySelectorAll("#page-content img, #page-content script, #page-content b, #page-content i").length };`);
  assert.deepEqual(leaks, { pwned: null, images: 0 });
});

test("dashboard fills cards and rows with their fallbacks", async () => {
  const answer = {
    success: true,
    summary: { provider_count: 4, online_provider_count: 1, enabled_provider_count: 2, model_count: 0, routing_rule_count: 7, online_service_count: 1 },
    providers: {
      zero: { status: "online", enabled: true, latency_ms: 0, last_checked: "2025-01-01" },
      nulls: { status: "", latency_ms: null, last_checked: "" },
      bare: {},
      loud: { status: "ERROR_HTTP_401", enabled: 1, latency_ms: 87.5, last_checked: "t" },
    },
    services: { quiet: {}, api: { status: "online", description: "HTTP" } },
  };
  panel.fake.route("GET", "/dashboard", { json: answer });
  const shown = await showDashboard();
  assert.deepEqual(shown.values, ["0", "0%", "0", "0", "4", "0", "7", ""]);
  assert.deepEqual(shown.captions, ["0 successful chats", "1 online, 2 enabled", "1 online"]);
  assert.deepEqual(shown.providers, [
    ["zero", "Enabled · 0 ms · checked 2025-01-01", "badge online", "online"],
    ["nulls", "Disabled · n/a ms · checked never", "badge unknown", "unknown"],
    ["bare", "Disabled · n/a ms · checked never", "badge unknown", "unknown"],
    ["loud", "Enabled · 87.5 ms · checked t", "badge error-http-401", "ERROR_HTTP_401"],
  ]);
  assert.deepEqual(shown.services, [
    ["quiet", "No description", "badge unknown", "unknown"],
    ["api", "HTTP", "badge online", "online"],
  ]);
  assert.equal(await panel.text("#dashboard-refresh-status"), "Auto refresh: 30s");

  panel.fake.route("GET", "/dashboard", {
    json: { success: true, stats: { total_chats: 10, successful_chats: 9, failed_chats: 1, success_rate: 87.5, average_latency_ms: 812.25 }, summary: { online_service_count: undefined }, providers: {}, services: {} },
  });
  const empty = await showDashboard();
  assert.deepEqual(empty.values.slice(0, 4), ["10", "87.5%", "812.25", "1"]);
  assert.deepEqual(empty.captions, ["9 successful chats", "undefined online, undefined enabled", "undefined online"]);
  assert.equal(empty.providerList, "No providers configured.");
  assert.equal(empty.serviceList, "No services registered.");
});

test("dashboard failure view replaces the whole page", async () => {
  const cases = [
    [{ json: { success: false, error: "database locked" } }, (t) => t === "Could not reach backend: database locked"],
    [{ json: { success: false } }, (t) => t === "Could not reach backend: Dashboard request failed"],
    [{ json: { stats: {} } }, (t) => t === "Could not reach backend: Dashboard request failed"],
    [{ status: 500 }, (t) => t === "Could not reach backend: HTTP 500"],
    [{ json: { success: true, stats: {}, providers: {}, services: {} } }, (t) => t.length > "Could not reach backend: ".length],
    [{ json: { ...defaultDashboard(), providers: { broken: null } } }, (t) => t.length > "Could not reach backend: ".length],
    [{ body: "<b>oops</b>" }, (t) => t.startsWith("Could not reach backend: ") && !t.includes("<b>")],
  ];
  for (const [reply, expected] of cases) {
    panel.fake.reset();
    panel.fake.route("GET", "/dashboard", reply);
    const shown = await showDashboard();
    assert.ok(shown.failure !== null && expected(shown.failure), `${JSON.stringify(reply)}: ${shown.failure}`);
    assert.deepEqual(await panel.pill(), { text: "Backend: Offline", cls: "status-pill offline" });
    assert.equal(await panel.js(`return document.querySelectorAll("#page-content .card, #refresh-btn").length`), 0);
  }
  // The next render brings the figures back.
  panel.fake.reset();
  const back = await showDashboard();
  assert.equal(back.values[0], "42");
  assert.equal((await panel.pill()).text, "Backend: Online");
});

test("each render shows Checking while it waits, keeping the pill's class", async () => {
  await showDashboard();
  const hold = gate();
  panel.fake.route("GET", "/dashboard", { gate: hold, json: defaultDashboard() });
  await panel.clickJs("#refresh-btn");
  await panel.fake.waitFor((r) => r.pathname === "/dashboard");
  const waiting = await panel.pill();
  const values = await panel.text("#total-chat-count");
  hold.open();
  await panel.waitText("#total-chat-count", "42");
  assert.deepEqual(waiting, { text: "Backend: Checking", cls: "status-pill online" });
  assert.equal(values, "-");
});

test("late answers: a left page is untouched, the shown page shows the last answer", async () => {
  for (const late of [{ json: defaultDashboard() }, { status: 500 }]) {
    panel.fake.reset();
    const hold = gate();
    panel.fake.route("GET", "/dashboard", (request, count) => (count === 1 ? { gate: hold, ...late } : { json: defaultDashboard() }));
    await panel.show("dashboard");
    await panel.fake.waitFor((r) => r.pathname === "/dashboard");
    await panel.show("providers", `document.querySelectorAll(".provider-card").length === 3`);
    const before = await panel.js(`return document.getElementById("page-content").innerHTML`);
    const requests = panel.fake.requests.length;
    await panel.recordFetches();
    await panel.afterAnswer(() => hold.open());
    assert.equal(await panel.js(`return document.getElementById("page-content").innerHTML`), before, JSON.stringify(late));
    assert.equal(await panel.text("#page-title"), "Providers");
    assert.deepEqual(await panel.fetches(), [], "the late answer starts no request");
    assert.equal(panel.fake.requests.length, requests);
  }

  // Two renders of the shown page: the later answer wins, even when the
  // render that started first answers last.
  panel.fake.reset();
  const first = gate();
  const answer = (total) => ({ ...defaultDashboard(), stats: { ...defaultDashboard().stats, total_chats: total } });
  panel.fake.route("GET", "/dashboard", (request, count) => (count === 1 ? { gate: first, json: answer(1) } : { json: answer(2) }));
  await panel.show("dashboard");
  await panel.fake.waitFor((r) => r.pathname === "/dashboard");
  await panel.clickJs("#refresh-btn");
  await panel.waitText("#total-chat-count", "2");
  first.open();
  await panel.waitText("#total-chat-count", "1");
  assert.equal(panel.fake.calls("GET", "/dashboard").length, 2);
});

test("refresh clicked twice quickly sends two requests", async () => {
  await showDashboard();
  panel.fake.reset();
  await panel.js(`document.getElementById("refresh-btn").click(); document.getElementById("refresh-btn").click();`);
  await panel.waitText("#total-chat-count", "42");
  await panel.fake.waitFor((r, i) => panel.fake.calls("GET", "/dashboard").length === 2);
  assert.equal(panel.fake.calls("GET", "/dashboard").length, 2);
});
