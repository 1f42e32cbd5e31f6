// Providers and Models pages in the real engine against the fake gateway.

import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { startPanel } from "./lib/panel_driver.mjs";
import { defaultDashboard, gate } from "./lib/fake_gateway.mjs";

const MASK = "\u2022".repeat(16);
const GiB = 1024 ** 3;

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

function cardsState() {
  return panel.js(`return Array.from(document.querySelectorAll(".provider-card")).map((c) => ({
    name: c.dataset.provider,
    subs: Array.from(c.querySelectorAll(".row-sub")).map((s) => s.textContent),
    badge: [c.querySelector(".badge").className, c.querySelector(".badge").textContent],
    enabled: c.querySelector(".provider-enabled").checked,
    key: [c.querySelector(".provider-api-key").type, c.querySelector(".provider-api-key").value, c.querySelector(".provider-api-key").placeholder],
    baseUrl: c.querySelector(".provider-base-url").value,
  }));`);
}

async function showProviders(count) {
  await panel.show("providers", `document.querySelectorAll(".provider-card").length === ${count}`);
}

test("provider cards: settings, health, descriptions and the key mask", async () => {
  const dashboard = defaultDashboard();
  dashboard.providers = {
    ollama: { status: "online", latency_ms: 0, last_checked: "t1", details: { error: "", status: "ok" } },
    openai: { status: "ERROR_HTTP_401", latency_ms: 230, last_checked: "t2", details: { error: "Unauthorized", status: "x" } },
    ghost: { status: "online" },
  };
  panel.fake.route("GET", "/dashboard", { json: dashboard });
  panel.fake.route("GET", "/providers", {
    json: {
      providers: {
        ollama: { enabled: true, api_key: "", base_url: "http://localhost:11434" },
        openai: { enabled: false, api_key: "sk-secret-value", base_url: "https://api.openai.com/v1" },
        OpenAI: { enabled: 0 },
      },
    },
  });
  await showProviders(3);
  assert.deepEqual(await cardsState(), [
    {
      name: "ollama",
      subs: ["Local Ollama server.", "Health: online · Latency: 0 ms · Checked: t1", "Enabled · ok", "Type: unknown"],
      badge: ["badge online", "online"],
      enabled: true,
      key: ["password", "", "Paste API key"],
      baseUrl: "http://localhost:11434",
    },
    {
      name: "openai",
      subs: ["OpenAI API provider. Paste your OpenAI API key here.", "Health: ERROR_HTTP_401 · Latency: 230 ms · Checked: t2", "Disabled · Unauthorized", "Type: unknown"],
      badge: ["badge error-http-401", "ERROR_HTTP_401"],
      enabled: false,
      key: ["password", "", MASK],
      baseUrl: "https://api.openai.com/v1",
    },
    {
      name: "OpenAI",
      subs: ["Custom provider.", "Health: unknown · Latency: n/a ms · Checked: never", "Disabled · No additional details", "Type: unknown"],
      badge: ["badge unknown", "unknown"],
      enabled: false,
      key: ["password", "", "Paste API key"],
      baseUrl: "",
    },
  ]);
  // The stored key never enters the page.
  assert.equal(await panel.js(`return document.documentElement.outerHTML.includes("sk-secret-value")`), false);
  const order = panel.fake.requests.map((r) => r.pathname);
  assert.deepEqual(order, ["/providers", "/dashboard"]);
});

test("provider list: empty and failing answers", async () => {
  const cases = [
    [{ json: { providers: {} } }, (t) => t === "No providers configured.", "online"],
    [{ json: { success: true } }, (t) => t === "No providers configured.", "online"],
    [{ status: 502 }, (t) => t === "Could not load providers: HTTP 502", "offline"],
    [{ json: { providers: { broken: null } } }, (t) => t.startsWith("Could not load providers: ") && t.length > 27, "offline"],
  ];
  for (const [reply, expected, pill] of cases) {
    panel.fake.reset();
    panel.fake.route("GET", "/providers", reply);
    await panel.show("providers");
    const text = await panel.waitChanged("#providers-page-list", "Loading providers...");
    assert.ok(expected(text), `${JSON.stringify(reply)}: ${text}`);
    assert.equal((await panel.pill()).cls, `status-pill ${pill}`);
  }
  // A failed first request means the second is never sent.
  assert.deepEqual(panel.fake.calls("GET", "/dashboard").length, 1);
});

test("save sends the trimmed fields to the encoded path and renders again", async () => {
  const name = "team/a b?x#y";
  panel.fake.route("GET", "/providers", { json: { providers: { [name]: { enabled: true, api_key: "stored", base_url: "" } } } });
  await showProviders(1);
  await panel.js(`
    const c = document.querySelector(".provider-card");
    c.querySelector(".provider-enabled").checked = false;
    c.querySelector(".provider-api-key").value = "  sk-typed  ";
    c.querySelector(".provider-base-url").value = "  http://10.0.0.2:11434  ";`);
  panel.fake.reset();
  panel.fake.route("GET", "/providers", { json: { providers: { [name]: { enabled: false, api_key: "stored", base_url: "http://10.0.0.2:11434" } } } });
  await panel.clickJs(".provider-save");
  await panel.fake.waitFor((r) => r.method === "GET" && r.pathname === "/dashboard");
  await panel.until(`document.querySelector(".provider-card .row-sub:nth-child(4)")?.textContent.startsWith("Disabled")`);
  const save = panel.fake.calls("POST")[0];
  assert.equal(save.path, "/providers/team%2Fa%20b%3Fx%23y");
  assert.equal(save.rawBody, JSON.stringify({ enabled: false, api_key: "sk-typed", base_url: "http://10.0.0.2:11434" }));
  assert.equal(save.headers["content-type"], "application/json");
  assert.deepEqual(panel.fake.requests.map((r) => `${r.method} ${r.pathname}`), ["POST /providers/team%2Fa%20b%3Fx%23y", "GET /providers", "GET /dashboard"]);
  const card = (await cardsState())[0];
  // The fresh card shows the save's result line again.
  assert.deepEqual([card.enabled, card.key[1], card.key[2], await panel.text(".provider-card .inline-result")], [false, "", MASK, "Saved"]);

  // Saving without typing a key sends an empty one. The render after it
  // replaces the card (with the default three); the next test starts once
  // it has.
  panel.fake.reset();
  await panel.js(`window.__saved = document.querySelector(".provider-card"); window.__saved.querySelector(".provider-save").click();`);
  await panel.fake.waitFor((r) => r.method === "GET" && r.pathname === "/dashboard");
  assert.equal(panel.fake.calls("POST")[0].body.api_key, "");
  await panel.until(`!window.__saved.isConnected && document.querySelectorAll(".provider-card").length === 3`, { what: "the render after the save" });
});

test("a refused save keeps what was typed and leaves the pill", async () => {
  await showProviders(3);
  panel.fake.reset();
  panel.fake.route("POST", "/providers/:name", { status: 500 });
  await panel.js(`
    const c = document.querySelectorAll(".provider-card")[1];
    c.querySelector(".provider-api-key").value = "typed-key";
    c.querySelector(".provider-base-url").value = "http://typed";
    document.querySelectorAll(".provider-card")[0].querySelector(".provider-base-url").value = "other card";
    c.querySelector(".provider-save").click();`);
  await panel.until(`document.querySelectorAll(".provider-card")[1].querySelector(".inline-result").textContent === "Save failed: HTTP 500"`);
  const state = await panel.js(`const cards = document.querySelectorAll(".provider-card"); return [cards[1].querySelector(".provider-api-key").value, cards[1].querySelector(".provider-base-url").value, cards[0].querySelector(".provider-base-url").value];`);
  assert.deepEqual(state, ["typed-key", "http://typed", "other card"]);
  assert.equal((await panel.pill()).text, "Backend: Online");
  assert.equal(panel.fake.calls("GET", "/providers").length, 0);
  // The guard lets the button go again after the failure.
  await panel.until(`!document.querySelectorAll(".provider-card")[1].querySelector(".provider-save").disabled`);
});

test("test connection: result line, then a fresh render", async () => {
  const cases = [
    [{ json: { success: true, status: "online" } }, "Connection OK", true],
    [{ json: { success: false, error: "invalid key", status: "error" } }, "Error: invalid key", true],
    [{ json: { success: false, error: "", status: "offline" } }, "Error: offline", true],
    [{ json: { success: false } }, "Error: failed", true],
    [{ status: 503 }, "Test failed: HTTP 503", false],
  ];
  for (const [reply, text, rerenders] of cases) {
    panel.fake.reset();
    await showProviders(3);
    panel.fake.reset();
    panel.fake.route("GET", "/providers/:name/test", reply);
    // Every text the card's result line shows, even briefly.
    await panel.js(`
      window.__results = [];
      const line = document.querySelector(".provider-card .inline-result");
      new MutationObserver(() => window.__results.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });
      window.__tested = document.querySelector(".provider-card .provider-test");
      window.__tested.click();`);
    await panel.until(`window.__results.length >= 2`);
    assert.deepEqual(await panel.js(`return window.__results`), ["Testing...", text]);
    assert.equal(panel.fake.requests[0].path, "/providers/ollama/test");
    if (rerenders) {
      // The fresh render replaces the card whose button was clicked.
      await panel.fake.waitFor((r) => r.pathname === "/dashboard");
      await panel.until(`!window.__tested.isConnected && document.querySelectorAll(".provider-card").length === 3`, { what: "the render after the test" });
      // The fresh card shows the test's outcome again, and keeps showing it.
      await panel.waitText(".provider-card .inline-result", text);
    } else {
      // The guard frees the clicked button once the whole action is over,
      // and a render would have replaced it.
      await panel.until(`!window.__tested.disabled`, { what: "Test Connection freed after the failure" });
      assert.equal(await panel.js(`return window.__tested.isConnected`), true);
      assert.equal(panel.fake.calls("GET", "/providers").length, 0);
    }
  }
});

test("clear key, and the add form's own refusals", async () => {
  await showProviders(3);
  // Only a card with a stored key offers Clear Key; only a custom one, Delete.
  const offered = await panel.js(`return [...document.querySelectorAll(".provider-card")].map((c) => [c.dataset.provider, !!c.querySelector(".provider-clear-key"), !!c.querySelector(".provider-delete")]);`);
  assert.deepEqual(offered, [["ollama", false, false], ["ollama_cloud", true, false], ["openai", false, false]]);
  panel.fake.reset();
  await panel.clickJs(`.provider-card[data-provider="ollama_cloud"] .provider-clear-key`);
  await panel.fake.waitFor((r) => r.method === "GET" && r.pathname === "/dashboard");
  await panel.waitText(`.provider-card[data-provider="ollama_cloud"] .inline-result`, "Key cleared");
  assert.equal(panel.fake.calls("POST")[0].rawBody, JSON.stringify({ clear_key: true }));
  assert.equal(panel.fake.calls("POST")[0].path, "/providers/ollama_cloud");

  const cases = [
    [{ name: "", url: "http://x/v1" }, "Name and base URL are required."],
    [{ name: "my_vllm", url: " " }, "Name and base URL are required."],
    [{ name: " openai ", url: "http://x/v1" }, "A provider named openai exists already; change it in its card."],
  ];
  panel.fake.reset();
  for (const [{ name, url }, text] of cases) {
    await panel.setValue("#provider-new-name", name);
    await panel.setValue("#provider-new-base-url", url);
    await panel.clickJs("#provider-add");
    await panel.waitText("#provider-add-result", text);
    await panel.until(`!document.getElementById("provider-add").disabled`);
  }
  assert.equal(panel.fake.calls("POST").length, 0);
  // The gateway's refusal, in its words.
  panel.fake.route("POST", "/providers/:name", { status: 400, json: { success: false, error: 'Field "base_url" must be an http or https URL' } });
  await panel.setValue("#provider-new-name", "my_vllm");
  await panel.setValue("#provider-new-base-url", "ftp://x");
  await panel.clickJs("#provider-add");
  await panel.waitText("#provider-add-result", 'Add failed: HTTP 400: Field "base_url" must be an http or https URL');
  assert.equal(panel.fake.calls("POST")[0].rawBody, JSON.stringify({ create: true, type: "openai", enabled: true, base_url: "ftp://x", api_key: "" }));
});

test("guarded save: one request for a double click, disabled buttons never scale", async () => {
  await showProviders(3);
  const hold = gate();
  panel.fake.route("POST", "/providers/:name", { gate: hold, status: 500 });
  await panel.js(`const b = document.querySelector(".provider-save"); b.click(); b.click();`);
  await panel.fake.waitFor((r) => r.method === "POST");
  await panel.hover(".provider-save");
  const look = await panel.js(`const b = document.querySelector(".provider-save"); const s = getComputedStyle(b); return [b.disabled, s.transform, s.opacity, s.cursor, b.matches(":hover")];`);
  hold.open();
  await panel.until(`document.querySelector(".provider-card .inline-result").textContent === "Save failed: HTTP 500"`);
  assert.deepEqual(look, [true, "none", "0.55", "not-allowed", true]);
  assert.equal(panel.fake.calls("POST").length, 1);
  await panel.until(`!document.querySelector(".provider-save").disabled`);
  // An enabled button under the pointer does scale.
  await panel.hover(".provider-test");
  assert.equal(await panel.style(".provider-test", "transform"), "matrix(1.04, 0, 0, 1.04, 0, 0)");
});

test("late provider answers do not touch the page shown next", async () => {
  const hold = gate();
  panel.fake.route("GET", "/dashboard", (request, count) => (count === 1 ? { gate: hold, json: defaultDashboard() } : { json: defaultDashboard() }));
  await panel.show("providers");
  await panel.fake.waitFor((r) => r.pathname === "/dashboard");
  await panel.show("models", `document.querySelectorAll("#models-page-list .row").length === 3`);
  const before = await panel.js(`return document.getElementById("page-content").innerHTML`);
  await panel.recordFetches();
  await panel.afterAnswer(() => hold.open());
  assert.equal(await panel.js(`return document.getElementById("page-content").innerHTML`), before);
  assert.deepEqual(await panel.fetches(), [], "the late answer starts no request");
});

test("models: rows, sizes in GiB rounded half up, fallbacks", async () => {
  const models = [
    { name: "a", provider: "ollama", size: Math.round(4.34 * GiB), modified_at: "2025-01-01" },
    { name: "b", provider: "ollama", size: 512 * 1024 * 1024, modified_at: "m" },
    { name: "c", provider: "ollama", size: 512 * 1024 * 1024 - 1, modified_at: "m" },
    { name: "d", provider: "openai", size: 1.5 * GiB, modified_at: "m" },
    { name: "e", provider: "openai", size: 0, modified_at: "" },
    { name: "f" },
  ];
  panel.fake.route("GET", "/models", { json: { models } });
  await panel.show("models", `document.querySelectorAll("#models-page-list .row").length === 6`);
  const rows = await panel.js(`return Array.from(document.querySelectorAll("#models-page-list .row")).map((r) => [r.querySelector(".row-title").textContent, r.querySelector(".row-sub").textContent, r.querySelector(".badge").className, r.querySelector(".badge").textContent]);`);
  assert.deepEqual(rows, [
    ["a", "ollama · 4 GB · 2025-01-01", "badge online", "available"],
    ["b", "ollama · 1 GB · m", "badge online", "available"],
    ["c", "ollama · 0 GB · m", "badge online", "available"],
    ["d", "openai · 2 GB · m", "badge online", "available"],
    ["e", "openai · Unknown size · Unknown modified date", "badge online", "available"],
    ["f", " · Unknown size · Unknown modified date", "badge online", "available"],
  ]);

  for (const [reply, expected, pill] of [
    [{ json: { models: [] } }, "No models detected.", "online"],
    [{ json: { success: true } }, "No models detected.", "online"],
    [{ json: { models: "three" } }, null, "offline"],
  ]) {
    panel.fake.reset();
    panel.fake.route("GET", "/models", reply);
    await panel.show("models");
    const text = await panel.waitChanged("#models-page-list", "Loading models...");
    if (expected) assert.equal(text, expected);
    else assert.ok(text.startsWith("Could not load models: "), text);
    assert.equal((await panel.pill()).cls, `status-pill ${pill}`);
  }
});
