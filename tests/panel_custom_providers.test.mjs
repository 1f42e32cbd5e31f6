// The panel in the real program over the real gateway binary, with fake
// upstreams behind it: a custom provider added, routed to, chatted with and
// deleted from the panel alone, and failures told in the gateway's words
// while the pill stays online.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { openPanelOn } from "./lib/panel_driver.mjs";
import * as rig from "./lib/rig.mjs";

process.env.QZ_GATEWAY_BIN ??= path.join(rig.BUILD_DIR, "qz_arvex_gateway");
const { startGateway, makeDataDir } = await import("../gateway/tests/lib/gateway_process.mjs");
const { closedPort, startFakeUpstream } = await import("../gateway/tests/lib/fake_upstream.mjs");
const { configureProvider, waitForHealth } = await import("../gateway/tests/lib/chat_client.mjs");

let local;
let openai;
let custom;
let gateway;
let gatewayDir;
let panel;

const card = (name) => `.provider-card[data-provider="${name}"]`;

before(async () => {
  local = await startFakeUpstream({ kind: "ollama", models: ["llama3:8b"] });
  // Both list fake-gpt-large: only the provider chosen with it tells them apart.
  openai = await startFakeUpstream({ kind: "openai", models: ["fake-gpt-large"], apiKey: "sk-test" });
  custom = await startFakeUpstream({ kind: "openai", models: ["fake-gpt-large", "fake-coder"] });
  gatewayDir = makeDataDir("qz-panel-custom-");
  gateway = await startGateway({ dataDir: gatewayDir });
  await configureProvider(gateway, "ollama", { enabled: true, base_url: local.baseUrl });
  await configureProvider(gateway, "ollama_cloud", { enabled: false });
  await configureProvider(gateway, "openai", { enabled: true, base_url: openai.baseUrl, api_key: "sk-test" });
  await waitForHealth(gateway, "openai", "online");
  await waitForHealth(gateway, "ollama", "online");
  panel = await openPanelOn(gateway.url);
});

after(async () => {
  await panel?.quit();
  await gateway?.stop();
  for (const upstream of [local, openai, custom]) await upstream?.close();
  if (gatewayDir) fs.rmSync(gatewayDir, { recursive: true, force: true });
});

async function sendChat(provider, model, message) {
  await panel.show("chat", `document.getElementById("chat-send")`);
  await panel.until(`[...document.querySelectorAll("#chat-model option")].some((o) => o.value === arguments[0])`, { what: `${model} offered` }, model);
  await panel.until(`[...document.querySelectorAll("#chat-provider option")].some((o) => o.value === arguments[0])`, { what: `${provider} offered` }, provider);
  await panel.waitChatWired();
  await panel.setValue("#chat-provider", provider);
  await panel.setValue("#chat-model", model);
  await panel.setValue("#chat-message", message);
  await panel.clickJs("#chat-send");
  await panel.waitText("#chat-send", "Send Streaming");
}

test("a custom provider is added, routed to, chatted with and deleted from the panel", async () => {
  await panel.show("providers", `document.querySelector('${card("openai")}')`);
  assert.equal(await panel.text(`${card("openai")} .provider-type`), "Type: openai");
  assert.equal(await panel.js(`return document.querySelector(arguments[0]) === null`, `${card("openai")} .provider-delete`), true, "a built-in has no Delete");
  await panel.setValue("#provider-new-name", "my_vllm");
  await panel.setValue("#provider-new-type", "openai");
  await panel.setValue("#provider-new-base-url", custom.baseUrl);
  await panel.clickJs("#provider-add");
  await panel.until(`document.querySelector(arguments[0])`, { what: "the new card" }, card("my_vllm"));
  assert.equal(await panel.text("#provider-add-result"), "Provider my_vllm added.");
  assert.equal(await panel.text(`${card("my_vllm")} .provider-type`), "Type: openai");
  assert.equal(await panel.text(`${card("my_vllm")} .row-sub`), "Custom provider.");

  // The rule is stored on the provider whose model was picked.
  await panel.show("routing", `[...document.querySelectorAll("#route-model option")].some((o) => o.value === "my_vllm/fake-coder")`);
  await panel.until(`[...document.querySelectorAll("#route-provider option")].map((o) => o.value).join() === "auto,ollama,ollama_cloud,openai,my_vllm"`, { what: "every provider offered" });
  await panel.setValue("#route-name", "coder");
  await panel.setValue("#route-keyword", "code");
  await panel.setValue("#route-model", "my_vllm/fake-coder");
  await panel.clickJs("#route-save");
  await panel.until(`document.getElementById("routing-page-list").textContent.includes("my_vllm \u2192 fake-coder")`, { what: "the rule on my_vllm" });
  assert.equal(await panel.text("#route-save-result"), "Rule saved.");
  await panel.setValue("#route-evaluate-message", "write some code");
  await panel.clickJs("#route-evaluate");
  const evaluation = JSON.parse(await panel.waitChanged("#route-evaluate-output", "Evaluating..."));
  assert.deepEqual([evaluation.provider, evaluation.model], ["my_vllm", "fake-coder"]);

  // A toggle keeps the evaluation shown and the page where it was.
  await panel.js(`window.scrollTo(0, document.body.scrollHeight);`);
  const scrolled = await panel.js(`return window.scrollY`);
  assert.ok(scrolled > 0, "the page is long enough to scroll");
  await panel.clickJs(`.route-toggle[data-rule="coder"]`);
  await panel.until(`document.querySelector('.route-toggle[data-rule="coder"]')?.textContent === "Enable"`, { what: "the rule disabled" });
  assert.deepEqual(JSON.parse(await panel.text("#route-evaluate-output")), evaluation);
  assert.equal(await panel.js(`return window.scrollY`), scrolled);

  // The model chosen with its provider is answered by that provider, and the page says so.
  await sendChat("auto", "my_vllm/fake-gpt-large", "hello custom");
  assert.equal(await panel.text("#chat-response"), "Hello, world");
  assert.equal(custom.chatRequests().at(-1).body.model, "fake-gpt-large");
  await panel.until(`document.getElementById("chat-answered-by").textContent.startsWith("Answered by")`, { what: "the answering provider shown" });
  assert.match(await panel.text("#chat-answered-by"), /^Answered by my_vllm · fake-gpt-large · \d+ ms · 7 prompt \+ 3 completion tokens$/);

  await panel.show("history", `document.querySelector("#history-list .history-card")`);
  await panel.until(`[...document.querySelectorAll("#history-provider option")].some((o) => o.value === "my_vllm")`, { what: "my_vllm in the filter" });

  await panel.show("providers", `document.querySelector('${card("my_vllm")} .provider-delete')`);
  await panel.stubConfirm(true);
  await panel.clickJs(`${card("my_vllm")} .provider-delete`);
  await panel.waitText("#providers-result", "Provider my_vllm deleted.");
  await panel.until(`document.querySelectorAll(".provider-card").length === 3`, { what: "the card gone" });
  assert.deepEqual(await panel.confirms(), ['Delete provider "my_vllm"?']);
  await panel.screenshot("custom-provider-deleted");
});

test("an upstream's 429 and an unreachable provider are told in the gateway's words, the pill online", async () => {
  local.next({ status: 429, errorMessage: "rate limited, slow down" });
  await sendChat("ollama", "ollama/llama3:8b", "are you there");
  const limited = await panel.text("#chat-response");
  assert.match(limited, /^\n\nERROR: HTTP \d{3}: .*HTTP 429.*rate limited, slow down/s);
  assert.equal((await panel.pill()).text, "Backend: Online");

  await configureProvider(gateway, "ollama", { base_url: `http://127.0.0.1:${await closedPort()}` });
  await waitForHealth(gateway, "ollama", "offline");
  await sendChat("ollama", "auto", "anyone home");
  const offline = await panel.text("#chat-response");
  assert.match(offline, /^\n\nERROR: HTTP \d{3}: \S.*/s);
  assert.doesNotMatch(offline, /^\n\nERROR: HTTP \d{3}$/);
  assert.equal((await panel.pill()).text, "Backend: Online");

  // The card's test says why, and its line stays after the page is drawn anew.
  await panel.show("providers", `document.querySelector('${card("ollama")} .provider-test')`);
  await panel.clickJs(`${card("ollama")} .provider-test`);
  await panel.until(`document.querySelector(arguments[0])?.textContent.startsWith("Error: ")`, { what: "the test's error kept" }, `${card("ollama")} .inline-result`);
  await panel.until(`document.querySelector(arguments[0])?.textContent.includes("offline")`, { what: "the redrawn card" }, `${card("ollama")} .badge`);
  assert.match(await panel.text(`${card("ollama")} .inline-result`), /^Error: .+/);
  await configureProvider(gateway, "ollama", { base_url: local.baseUrl });
});
