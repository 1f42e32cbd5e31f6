// Routing and API pages in the real engine against the fake gateway.

import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { startPanel } from "./lib/panel_driver.mjs";
import { gate, PAGE_ORIGIN } from "./lib/fake_gateway.mjs";
import { clientExamples } from "../src/pages/client_examples.js";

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

const ROUTING_READY = `document.getElementById("routing-page-list") && document.getElementById("routing-page-list").textContent !== "Loading routing rules..."`;

async function showRouting() {
  await panel.show("routing", ROUTING_READY);
  panel.fake.reset();
}

async function fillRule(fields) {
  await panel.js(
    `for (const [id, value] of Object.entries(arguments[0])) {
       const e = document.getElementById(id);
       if (e.type === "checkbox") e.checked = value; else e.value = value;
     }`,
    fields,
  );
}

test("save rule: the exact body for typed, empty and zero numbers", async () => {
  const cases = [
    [
      { "route-name": "  code route  ", "route-priority": "7", "route-match-type": "keyword", "route-keyword": "  code ", "route-max-length": "250.5", "route-provider": "ollama" },
      { name: "code route", enabled: true, priority: 7, match_type: "keyword", keyword: "code", max_length: 250.5, provider: "ollama", model: "ollama/llama3.2:3b" },
    ],
    [
      { "route-name": "defaults", "route-priority": "", "route-max-length": "", "route-enabled": false, "route-match-type": "fallback", "route-model": "openai/gpt-4o-mini" },
      { name: "defaults", enabled: false, priority: 100, match_type: "fallback", keyword: "", max_length: 1000000, provider: "auto", model: "openai/gpt-4o-mini" },
    ],
    [
      { "route-name": "zeros", "route-priority": "0", "route-max-length": "-3", "route-match-type": "length", "route-provider": "openai" },
      { name: "zeros", enabled: true, priority: 0, match_type: "length", keyword: "", max_length: -3, provider: "openai", model: "ollama/llama3.2:3b" },
    ],
  ];
  for (const [fields, body] of cases) {
    await showRouting();
    await fillRule(fields);
    await panel.clickJs("#route-save");
    await panel.fake.waitFor((r) => r.method === "GET" && r.pathname === "/routing");
    const post = panel.fake.calls("POST", "/routing")[0];
    assert.equal(post.rawBody, JSON.stringify(body));
    // Drawn anew: the form is back to its defaults, the result line kept.
    await panel.until(`document.getElementById("route-name").value === "" && document.getElementById("route-save-result").textContent === "Rule saved."`);
  }
});

test("save rule: name and model are required", async () => {
  const cases = [
    [{ "route-name": "   " }, null],
    [{ "route-name": "named" }, `<option value="">No models available</option>`],
    [{ "route-name": "named" }, `<option value="">Could not load models</option>`],
    [{ "route-name": "named" }, `<option value="">Loading models...</option>`],
  ];
  for (const [fields, modelOptions] of cases) {
    await showRouting();
    if (modelOptions) await panel.js(`document.getElementById("route-model").innerHTML = arguments[0];`, modelOptions);
    await fillRule(fields);
    await panel.clickJs("#route-save");
    await panel.waitText("#route-save-result", "Rule name and model are required.");
  }
  assert.equal(panel.fake.calls("POST").length, 0);

  // A refused save keeps the form as typed.
  await showRouting();
  panel.fake.route("POST", "/routing", { status: 409 });
  await fillRule({ "route-name": "taken", "route-keyword": "k" });
  await panel.clickJs("#route-save");
  await panel.waitText("#route-save-result", "Save failed: HTTP 409");
  assert.deepEqual(await panel.js(`return [document.getElementById("route-name").value, document.getElementById("route-keyword").value]`), ["taken", "k"]);
});

test("model choices, and Save and Evaluate only once the models have loaded", async () => {
  const hold = gate();
  panel.fake.route("GET", "/models", { gate: hold, json: { models: [{ name: "m1", provider: "p1" }, { name: "<m2>", provider: "p2" }] } });
  await panel.show("routing");
  await panel.fake.waitFor((r) => r.pathname === "/models");
  await fillRule({ "route-name": "early", "route-evaluate-message": "hello" });
  await panel.clickJs("#route-save");
  await panel.clickJs("#route-evaluate");
  const early = await panel.js(`return [document.getElementById("route-save-result").textContent, document.getElementById("route-evaluate-output").textContent]`);
  hold.open();
  await panel.until(ROUTING_READY);
  assert.deepEqual(early, ["", "No evaluation yet."]);
  assert.equal(panel.fake.calls("POST").length, 0);
  const options = await panel.js(`return Array.from(document.getElementById("route-model").options).map((o) => [o.value, o.textContent, o.selected]);`);
  assert.deepEqual(options, [["p1/m1", "m1 (p1)", true], ["p2/<m2>", "<m2> (p2)", false]]);
  // Requests go one after the other: models, then rules; the provider
  // choice is asked for beside them.
  const gets = panel.fake.requests.filter((r) => r.method === "GET").map((r) => r.pathname);
  assert.deepEqual(gets.filter((p) => p !== "/providers"), ["/models", "/routing"]);
  assert.deepEqual(gets.filter((p) => p === "/providers"), ["/providers"]);
});

test("evaluate shows the whole answer as indented JSON", async () => {
  await showRouting();
  const answer = { provider: "ollama", model: "m", rule: { name: "r", priority: 1 }, matched: true };
  panel.fake.route("POST", "/routing/evaluate", { json: answer });
  await fillRule({ "route-evaluate-message": "   write code   " });
  await panel.clickJs("#route-evaluate");
  await panel.waitText("#route-evaluate-output", JSON.stringify(answer, null, 2));
  assert.equal(panel.fake.calls("POST", "/routing/evaluate")[0].rawBody, `{"message":"write code"}`);

  for (const [message, reply, text] of [
    ["    ", null, "Enter a message first."],
    ["x", { status: 500 }, "Evaluation failed: HTTP 500"],
  ]) {
    panel.fake.reset();
    if (reply) panel.fake.route("POST", "/routing/evaluate", reply);
    await panel.until(`!document.getElementById("route-evaluate").disabled`);
    await fillRule({ "route-evaluate-message": message });
    await panel.clickJs("#route-evaluate");
    await panel.waitText("#route-evaluate-output", text);
    await panel.until(`!document.getElementById("route-evaluate").disabled`);
  }
});

test("rule rows with their fallbacks", async () => {
  panel.fake.route("GET", "/routing", {
    json: {
      rules: [
        { name: "kw", enabled: true, priority: 5, match_type: "keyword", keyword: "code", max_length: 10, provider: "ollama", model: "m1" },
        { name: "len", enabled: false, match_type: "length", keyword: "", max_length: 200, provider: "", model: "m2" },
        { name: "other", enabled: false, priority: null, match_type: "regex", model: "m3" },
      ],
    },
  });
  await panel.show("routing", ROUTING_READY);
  const rows = await panel.js(`return Array.from(document.querySelectorAll("#routing-page-list .row")).map((r) => [
    r.querySelector(".row-title").textContent, r.querySelector(".row-sub").textContent,
    r.querySelector(".badge").className, r.querySelector(".badge").textContent,
    Array.from(r.querySelectorAll("button")).map((b) => [b.className, b.dataset.rule, b.textContent])]);`);
  assert.deepEqual(rows, [
    ["kw", `priority 5 · keyword "code" · ollama → m1`, "badge enabled", "enabled", [["small-danger route-toggle", "kw", "Disable"], ["small-danger route-delete", "kw", "Delete"]]],
    ["len", "priority 100 · max length 200 · auto → m2", "badge disabled", "disabled", [["small-danger route-toggle", "len", "Enable"], ["small-danger route-delete", "len", "Delete"]]],
    ["other", "priority 100 · fallback · auto → m3", "badge disabled", "disabled", [["small-danger route-toggle", "other", "Enable"], ["small-danger route-delete", "other", "Delete"]]],
  ]);

  for (const [reply, text, pill] of [
    [{ json: { rules: [] } }, "No routing rules configured.", "online"],
    [{ status: 503 }, "Could not load routing rules: HTTP 503", "offline"],
  ]) {
    panel.fake.reset();
    panel.fake.route("GET", "/routing", reply);
    await panel.show("routing", ROUTING_READY);
    assert.equal(await panel.text("#routing-page-list"), text);
    assert.equal((await panel.pill()).cls, `status-pill ${pill}`);
  }
});

test("toggle, delete and clear: encoded paths, confirmations, failures", async () => {
  const name = "code keyword/route";
  panel.fake.route("GET", "/routing", { json: { rules: [{ name, enabled: true, priority: 1, match_type: "fallback", provider: "auto", model: "m" }] } });
  await panel.show("routing", `document.querySelector(".route-toggle")`);

  // Toggle asks nothing and draws anew.
  panel.fake.reset();
  panel.fake.route("GET", "/routing", { json: { rules: [{ name, enabled: false, priority: 1, match_type: "fallback", provider: "auto", model: "m" }] } });
  await panel.clickJs(".route-toggle");
  await panel.waitText(".route-toggle", "Enable");
  const toggle = panel.fake.calls("POST")[0];
  assert.deepEqual([toggle.path, toggle.rawBody], ["/routing/code%20keyword%2Froute/toggle", "{}"]);

  // Declined confirmations send nothing and leave the page.
  const before = await panel.js(`return document.getElementById("page-content").innerHTML`);
  panel.fake.reset();
  await panel.stubConfirm(false);
  await panel.clickJs(".route-delete");
  await panel.clickJs("#routing-clear");
  await panel.until(`!document.querySelector(".route-delete").disabled && !document.getElementById("routing-clear").disabled`);
  assert.deepEqual(await panel.confirms(), [`Delete routing rule "${name}"?`, "Clear all routing rules?"]);
  assert.deepEqual(panel.fake.requests, []);
  assert.equal(await panel.js(`return document.getElementById("page-content").innerHTML`), before);

  // Accepted: the encoded DELETE, then the page drawn anew.
  await panel.stubConfirm(true);
  await panel.clickJs(".route-delete");
  await panel.fake.waitFor((r) => r.method === "GET" && r.pathname === "/routing");
  await panel.until(ROUTING_READY);
  await panel.clickJs("#routing-clear");
  // The render after the clear shows "Loading" before it asks; once its
  // request is in, the list is ready only when that render has finished.
  await panel.fake.waitFor(() => panel.fake.calls("GET", "/routing").length === 2, { what: "the render after the clear" });
  await panel.until(ROUTING_READY);
  assert.deepEqual(panel.fake.calls("DELETE").map((r) => r.path), ["/routing/code%20keyword%2Froute", "/routing"]);
  assert.deepEqual(panel.fake.requests.map((r) => `${r.method} ${r.pathname}`).filter((r) => r.includes("/routing")), [
    "DELETE /routing/code%20keyword%2Froute",
    "GET /routing",
    "DELETE /routing",
    "GET /routing",
  ]);

  // A failed toggle, or a DELETE answered without a JSON body, leaves the list.
  for (const [method, pattern, reply, button] of [
    ["POST", "/routing/:rule/toggle", { status: 500 }, ".route-toggle"],
    ["DELETE", "/routing/:rule", { body: "" }, ".route-delete"],
  ]) {
    await panel.show("routing", `document.querySelector(".route-toggle")`);
    panel.fake.reset();
    panel.fake.route(method, pattern, reply);
    const list = await panel.js(`document.getElementById("routing-page-list").dataset.mark = "kept"; return document.getElementById("routing-page-list").innerHTML`);
    await panel.clickJs(button);
    await panel.fake.waitFor((r) => r.method === method);
    await panel.until(`!document.querySelector(arguments[0]).disabled`, {}, button);
    assert.equal(await panel.js(`return document.getElementById("routing-page-list").innerHTML`), list);
    assert.equal(await panel.js(`return document.getElementById("routing-page-list").dataset.mark`), "kept");
    assert.equal(panel.fake.calls("GET").length, 0);
  }
});

const BASE = "http://gateway.example:8123";
const EXAMPLES = {
  curl: `curl -X POST ${BASE}/chat \\\n-H "Content-Type: application/json" \\\n-d '{\n  "provider": "auto",\n  "model": "auto",\n  "message": "Hello from QZ Arvex"\n}'`,
  python: `import requests\n\nresponse = requests.post(\n    "${BASE}/chat",\n    json={\n        "provider": "auto",\n        "model": "auto",\n        "message": "Hello from QZ Arvex"\n    }\n)\n\nprint(response.json())`,
  javascript: `const response = await fetch("${BASE}/chat", {\n  method: "POST",\n  headers: {\n    "Content-Type": "application/json"\n  },\n  body: JSON.stringify({\n    provider: "auto",\n    model: "auto",\n    message: "Hello from QZ Arvex"\n  })\n});\n\nconst data = await response.json();\nconsole.log(data);`,
  streaming: `const response = await fetch("${BASE}/chat/stream", {\n  method: "POST",\n  headers: {\n    "Content-Type": "application/json"\n  },\n  body: JSON.stringify({\n    provider: "auto",\n    model: "auto",\n    message: "Stream this response"\n  })\n});\n\nconst reader = response.body.getReader();\nconst decoder = new TextDecoder();\n\nwhile (true) {\n  const { value, done } = await reader.read();\n  if (done) break;\n  console.log(decoder.decode(value));\n}`,
};

async function apiBlocks() {
  return panel.js(`return Array.from(document.querySelectorAll("#api-page-content .api-block")).map((b) => [
    b.querySelector(".row-title").textContent, b.children[1].className, b.children[1].textContent,
    b.querySelector(".copy-btn").dataset.copy, b.querySelector(".copy-btn").textContent]);`);
}

test("api page: the five blocks and their exact texts", async () => {
  panel.fake.route("GET", "/api-settings", { json: { host: "gateway.example", port: 8123, base_url: BASE } });
  await panel.show("api", `document.querySelectorAll(".api-block").length === 10`);
  assert.deepEqual(await apiBlocks(), [
    ["Base URL", "row-sub", BASE, BASE, "Copy Base URL"],
    ["cURL", "code-block", EXAMPLES.curl, EXAMPLES.curl, "Copy cURL"],
    ["Python", "code-block", EXAMPLES.python, EXAMPLES.python, "Copy Python"],
    ["JavaScript", "code-block", EXAMPLES.javascript, EXAMPLES.javascript, "Copy JavaScript"],
    ["JavaScript Streaming", "code-block", EXAMPLES.streaming, EXAMPLES.streaming, "Copy Streaming Example"],
    // The clients' examples follow, for the same base URL; a gateway that
    // listens beyond loopback gets the key placeholder.
    ...clientExamples(BASE, true).map((e) => [e.title, "code-block", e.text, e.text, e.copyLabel]),
  ]);

  // An empty base_url falls back to the panel's own.
  panel.fake.reset();
  panel.fake.route("GET", "/api-settings", { json: { base_url: "" } });
  await panel.show("api", `document.querySelectorAll(".api-block").length === 10`);
  assert.equal((await apiBlocks())[0][2], panel.fake.url);

  panel.fake.reset();
  panel.fake.route("GET", "/api-settings", { status: 500 });
  await panel.show("api");
  await panel.waitText("#api-page-content", "Could not load API info: HTTP 500");
  assert.equal((await panel.pill()).cls, "status-pill offline");
});

test("copy buttons: Copied, then Copy; Copy Failed stays", async () => {
  await panel.show("api", `document.querySelectorAll(".api-block").length === 10`);
  // Record what reaches the clipboard, every label the button shows, and
  // every timer the page starts with whether it has run yet.
  await panel.js(`
    window.__copied = [];
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (t) => { if (window.__refuse) throw new Error("refused"); window.__copied.push(t); } } });
    window.__labels = [];
    const b = document.querySelectorAll(".copy-btn")[1];
    new MutationObserver(() => window.__labels.push(b.textContent)).observe(b, { childList: true, characterData: true, subtree: true });
    // Only timers of the page's own scripts count: WebDriver's script
    // runner starts timers of its own, from code that names no document.
    const pageScripts = arguments[0] + "/";
    window.__timers = [];
    window.__realSetTimeout = window.setTimeout;
    window.setTimeout = (handler, delay, ...rest) => {
      if (!new Error().stack.includes(pageScripts)) return window.__realSetTimeout(handler, delay, ...rest);
      const timer = { ran: false };
      window.__timers.push(timer);
      return window.__realSetTimeout(() => {
        timer.ran = true;
        handler(...rest);
      }, delay);
    };`, PAGE_ORIGIN);
  const timersRun = (count) => panel.until(`window.__timers.length === arguments[0] && window.__timers.every((t) => t.ran)`, { what: `${count} page timers run` }, count);
  try {
    // A second click while the first one's "Copied" shows: it follows that
    // text in the same turn, so no timer can run in between.
    await panel.js(`
      const b = document.querySelectorAll(".copy-btn")[1];
      new MutationObserver((records, observer) => {
        observer.disconnect();
        b.click();
      }).observe(b, { childList: true, characterData: true, subtree: true });`);
    await panel.click(".api-block:nth-child(2) .copy-btn");
    // Both clicks' timers have run: the first brought Copy back, the second
    // changed nothing.
    await timersRun(2);
    assert.deepEqual(await panel.js(`return window.__labels`), ["Copied", "Copied", "Copy"]);
    assert.equal((await panel.js(`return window.__copied`))[0], await panel.js(`return document.querySelectorAll(".code-block")[0].textContent`));

    await panel.js(`window.__refuse = true;`);
    await panel.click(".api-block:nth-child(3) .copy-btn");
    await panel.waitText(".api-block:nth-child(3) .copy-btn", "Copy Failed");
    await timersRun(3);
    assert.equal(await panel.text(".api-block:nth-child(3) .copy-btn"), "Copy Failed");
  } finally {
    await panel.js(`window.setTimeout = window.__realSetTimeout; delete navigator.clipboard;`);
  }
});
