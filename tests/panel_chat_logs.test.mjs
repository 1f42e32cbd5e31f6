// Test Chat and Logs pages in the real engine against the fake gateway.

import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { startPanel } from "./lib/panel_driver.mjs";
import { gate } from "./lib/fake_gateway.mjs";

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

const CHAT_READY = `document.getElementById("chat-model") && document.getElementById("chat-model").options.length > 1`;

// Opens the chat page, records every text the reply box shows and sends
// `message`.
async function startSend(message, { ready = CHAT_READY } = {}) {
  await panel.show("chat", ready);
  await panel.waitChatWired();
  await panel.js(`
    window.__shown = [];
    const box = document.getElementById("chat-response");
    new MutationObserver(() => window.__shown.push(box.textContent)).observe(box, { childList: true, characterData: true, subtree: true });`);
  await panel.setValue("#chat-message", message);
  await panel.clickJs("#chat-send");
}

// Once the button is idle again and the line under the reply has stopped
// looking up what answered: every text the reply box showed on the way,
// and its final text.
async function finishSend() {
  await panel.until(`document.getElementById("chat-send").textContent === "Send Streaming" && !document.getElementById("chat-send").disabled`);
  await lookupDone();
  return { shown: await panel.js(`return window.__shown`), text: await panel.text("#chat-response") };
}

function lookupDone() {
  return panel.until(`document.getElementById("chat-answered-by")?.textContent !== "Looking up what answered..."`, { what: "the answerer looked up" });
}

async function send(message, options) {
  await startSend(message, options);
  return finishSend();
}

test("chat: model choices and the default request", async () => {
  const { text } = await send("  hello there  ");
  assert.equal(text, "Hello from the fake gateway.");
  const post = panel.fake.calls("POST", "/chat/stream")[0];
  assert.equal(post.rawBody, `{"provider":"auto","model":"auto","message":"hello there"}`);
  assert.equal(post.headers["content-type"], "application/json");
  const options = await panel.js(`return Array.from(document.getElementById("chat-model").options).map((o) => [o.value, o.textContent, o.selected]);`);
  assert.deepEqual(options, [
    ["auto", "auto", true],
    ["ollama/llama3.2:3b", "llama3.2:3b (ollama)", false],
    ["ollama/qwen2.5-coder:7b", "qwen2.5-coder:7b (ollama)", false],
    ["openai/gpt-4o-mini", "gpt-4o-mini (openai)", false],
  ]);
  // None of the fake's history rows is this chat's.
  assert.equal(await panel.text("#chat-answered-by"), "What answered is not known: the history has no record of it.");
  assert.deepEqual((await panel.pill()).cls, "status-pill online");

  // A failed model list keeps "auto" alone and the page usable.
  panel.fake.reset();
  panel.fake.route("GET", "/models", { status: 500 });
  const again = await send("hi", { ready: `document.getElementById("chat-send") && true` });
  assert.equal(again.text, "Hello from the fake gateway.");
  assert.deepEqual(await panel.js(`return Array.from(document.getElementById("chat-model").options).map((o) => o.value)`), ["auto"]);
});

test("chat: the line under a reply names what answered, from the history", async () => {
  panel.fake.route("GET", "/history", (request, count) => ({
    json: {
      success: true,
      // The row is written a moment after the reply: absent at first.
      entries: count < 2 ? [] : [{ timestamp: new Date().toISOString(), provider: "my_vllm", model: "fake-gpt-large", latency_ms: 41, success: true, prompt: "who answers", prompt_tokens: 7, completion_tokens: 3 }],
    },
  }));
  await send("who answers");
  assert.equal(await panel.text("#chat-answered-by"), "Answered by my_vllm \u00b7 fake-gpt-large \u00b7 41 ms \u00b7 7 prompt + 3 completion tokens");
  const post = panel.fake.calls("POST", "/chat/stream")[0];
  assert.equal(post.body.model, "auto");
});

test("chat: replies as they stream, failures appended", async () => {
  const euro = Buffer.from("€", "utf8");
  // `between`: what the box shows before the next piece is let go, so that
  // every piece arrives on its own.
  const cases = [
    {
      name: "character split across pieces",
      reply: { chunks: [Buffer.concat([Buffer.from("caf"), Buffer.from([0xc3])]), Buffer.concat([Buffer.from([0xa9]), Buffer.from(" 1"), euro.subarray(0, 2)]), Buffer.concat([euro.subarray(2), Buffer.from("!")])] },
      between: ["caf", "café 1"],
      text: "café 1€!",
      pill: "online",
    },
    { name: "status 500", reply: { status: 500, body: "not shown" }, text: "\n\nERROR: HTTP 500", pill: "offline" },
    { name: "a proxy's page", reply: { status: 502, body: "<html>Bad Gateway</html>", headers: { "Content-Type": "text/html" } }, text: "\n\nERROR: HTTP 502", pill: "offline" },
    { name: "the gateway's words", reply: { status: 502, json: { success: false, error: "HTTP 429: rate limited" } }, text: "\n\nERROR: HTTP 502: HTTP 429: rate limited", pill: "online" },
    { name: "a detail", reply: { status: 503, json: { detail: "ollama is offline" } }, text: "\n\nERROR: HTTP 503: ollama is offline", pill: "online" },
    { name: "empty body", reply: { chunks: [] }, text: "", pill: "online" },
  ];
  for (const { name, reply, between = [], text, pill } of cases) {
    panel.fake.reset();
    const gates = between.map(() => gate());
    panel.fake.route("POST", "/chat/stream", { ...reply, gates });
    await startSend("go");
    for (const [index, shown] of between.entries()) {
      await panel.waitText("#chat-response", shown);
      gates[index].open();
    }
    const result = await finishSend();
    assert.equal(result.text, text, name);
    assert.ok(!result.shown.some((t) => t.includes("\uFFFD")), `${name}: ${JSON.stringify(result.shown)}`);
    assert.equal((await panel.pill()).cls, `status-pill ${pill}`, name);
  }

  // A connection that breaks keeps what had arrived. The reply announces its
  // length: the engine reports a cut-off chunked body as a normal end. The
  // line is cut once the page shows the pieces: a failure that reaches the
  // engine first drops what the page has not read yet.
  panel.fake.reset();
  const cut = gate();
  panel.fake.route("POST", "/chat/stream", { chunks: ["partial ", "reply"], gates: [null, cut], destroy: true, headers: { "Content-Length": "100" } });
  await startSend("go");
  await panel.waitText("#chat-response", "partial reply");
  cut.open();
  const broken = await finishSend();
  assert.ok(broken.text.startsWith("partial reply\n\nERROR: ") && broken.text.length > "partial reply\n\nERROR: ".length, JSON.stringify(broken.text));
  assert.equal((await panel.pill()).cls, "status-pill offline");
});

test("chat: streaming state, clear while streaming, scrolled to the bottom", async () => {
  await panel.show("chat", CHAT_READY);
  const second = gate();
  const lines = Array.from({ length: 200 }, (_, i) => `line ${i}\n`).join("");
  panel.fake.route("POST", "/chat/stream", { chunks: ["first piece", lines], gates: [second] });
  await panel.setValue("#chat-message", "go");
  await panel.clickJs("#chat-send");
  await panel.waitText("#chat-response", "first piece");
  const streaming = await panel.js(`const b = document.getElementById("chat-send"); return [b.disabled, b.textContent];`);
  assert.deepEqual(streaming, [true, "Streaming..."]);
  // A second click while streaming sends nothing.
  await panel.clickJs("#chat-send");
  await panel.clickJs("#chat-clear");
  assert.equal(await panel.text("#chat-response"), "");
  second.open();
  await panel.until(`!document.getElementById("chat-send").disabled`);
  await lookupDone();
  assert.equal(await panel.text("#chat-response"), lines);
  const scroll = await panel.js(`const b = document.getElementById("chat-response"); return [b.scrollTop + b.clientHeight, b.scrollHeight];`);
  assert.ok(Math.abs(scroll[0] - scroll[1]) <= 1, JSON.stringify(scroll));
  assert.equal(panel.fake.calls("POST", "/chat/stream").length, 1);

  // Spaces only: a hint, nothing sent, the button untouched.
  panel.fake.reset();
  await panel.recordFetches();
  await panel.setValue("#chat-message", "    ");
  await panel.clickJs("#chat-send");
  assert.equal(await panel.text("#chat-response"), "Enter a message first.");
  assert.deepEqual(await panel.js(`const b = document.getElementById("chat-send"); return [b.disabled, b.textContent];`), [false, "Send Streaming"]);
  // A message sent next is the first request of the page and of the gateway.
  await panel.setValue("#chat-message", "after spaces");
  await panel.clickJs("#chat-send");
  await panel.fake.waitFor((r) => r.pathname === "/chat/stream");
  await panel.until(`!document.getElementById("chat-send").disabled`);
  await lookupDone();
  // Then only the look-ups of what answered.
  const fetches = await panel.fetches();
  assert.deepEqual(fetches.filter((f) => !f.endsWith("/history?limit=10")), [`${panel.fake.url}/chat/stream`]);
  assert.equal(fetches[0], `${panel.fake.url}/chat/stream`);
  assert.deepEqual(panel.fake.calls("POST").map((r) => r.body.message), ["after spaces"]);
});

test("chat: a reply still streaming when the page is left shows nowhere", async () => {
  await panel.show("chat", CHAT_READY);
  const rest = gate();
  panel.fake.route("POST", "/chat/stream", { chunks: ["before ", "after"], gates: [rest] });
  await panel.setValue("#chat-message", "go");
  await panel.clickJs("#chat-send");
  await panel.waitText("#chat-response", "before ");
  await panel.js(`window.__leftSend = document.getElementById("chat-send");`);
  await panel.show("logs", `document.getElementById("logs-output").textContent.includes("INFO")`);
  const shown = await panel.js(`return document.getElementById("page-content").innerHTML`);
  rest.open();
  // The left page's Send goes idle once the stream has been read to its end.
  await panel.until(`window.__leftSend.textContent === "Send Streaming" && !window.__leftSend.disabled`, { what: "the left chat to finish its stream" });
  assert.equal(await panel.js(`return document.getElementById("page-content").innerHTML`), shown);
});

test("logs: loads at once, lines as typed, log choice reloads", async () => {
  await panel.show("logs", `document.getElementById("logs-output").textContent.includes("INFO")`);
  assert.equal(await panel.text("#logs-output"), "2025-01-03 12:00:00 INFO started\n2025-01-03 12:00:01 INFO ready");
  assert.deepEqual(panel.fake.requests.map((r) => r.path), ["/logs/api?lines=100"]);

  panel.fake.reset();
  await panel.recordFetches();
  await panel.setValue("#log-lines", "");
  await panel.clickJs("#logs-refresh");
  await panel.fake.waitFor(() => true);
  assert.deepEqual(await panel.fetches(), [`${panel.fake.url}/logs/api?lines=`], "changing Lines alone sends nothing; Refresh does");
  await panel.until(`!document.getElementById("logs-refresh").disabled`);
  await panel.setValue("#log-lines", "5000");
  await panel.clickJs("#logs-refresh");
  await panel.fake.waitFor((r) => r.path.endsWith("5000"));
  await panel.setValue("#log-name", "routing");
  await panel.fake.waitFor((r) => r.pathname === "/logs/routing");
  assert.deepEqual(panel.fake.requests.map((r) => r.path), ["/logs/api?lines=", "/logs/api?lines=5000", "/logs/routing?lines=5000"]);
});

test("logs: answers and failures", async () => {
  const cases = [
    [{ json: { success: true, entries: [] } }, (t) => t === "No log entries yet.", "online"],
    [{ json: { success: false } }, (t) => t === "Failed to load log.", "online"],
    [{ json: { success: false, error: "log missing" } }, (t) => t === "log missing", "online"],
    [{ json: { success: true } }, (t) => t.startsWith("Could not load logs: ") && t.length > 21, "offline"],
    [{ status: 503 }, (t) => t === "Could not load logs: HTTP 503", "offline"],
  ];
  for (const [reply, expected, pill] of cases) {
    panel.fake.reset();
    panel.fake.route("GET", "/logs/:log", reply);
    await panel.show("logs");
    const text = await panel.waitChanged("#logs-output", "Loading logs...");
    assert.ok(expected(text), `${JSON.stringify(reply)}: ${text}`);
    assert.equal((await panel.pill()).cls, `status-pill ${pill}`);
  }

  // The slower answer for the log chosen first never replaces the log chosen now.
  panel.fake.reset();
  const slow = gate();
  panel.fake.route("GET", "/logs/:log", (request, count, params) =>
    params.log === "api" ? { gate: slow, json: { success: true, entries: ["api line"] } } : { json: { success: true, entries: [`${params.log} line`] } },
  );
  await panel.show("logs");
  await panel.fake.waitFor((r) => r.pathname === "/logs/api");
  await panel.setValue("#log-name", "service");
  await panel.waitText("#logs-output", "service line");
  await panel.afterAnswer(() => slow.open());
  assert.equal(await panel.text("#logs-output"), "service line");
});
