// The panel in the real program over the real gateway binary, with a fake
// Ollama upstream behind it: the operator's main flows end to end.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { openPanelOn } from "./lib/panel_driver.mjs";
import * as rig from "./lib/rig.mjs";

// The gateway helper reads its binary's path when it is loaded.
process.env.QZ_GATEWAY_BIN ??= path.join(rig.BUILD_DIR, "qz_arvex_gateway");
const { startGateway, makeDataDir } = await import("../gateway/tests/lib/gateway_process.mjs");
const { startFakeUpstream } = await import("../gateway/tests/lib/fake_upstream.mjs");

let upstream;
let gateway;
let gatewayDir;
let gatewayPort;
let panel;

function startOurGateway() {
  return startGateway({ dataDir: gatewayDir, port: gatewayPort });
}

before(async () => {
  upstream = await startFakeUpstream({ kind: "ollama", models: ["llama3:8b", "qwen2:1.5b"] });
  gatewayDir = makeDataDir("qz-panel-e2e-");
  // A fixed port, so that the panel's stored address survives a restart.
  gatewayPort = await rig.freePort();
  gateway = await startOurGateway();
  panel = await openPanelOn(gateway.url);
});

after(async () => {
  await panel?.quit();
  await gateway?.stop();
  await upstream?.close();
  if (gatewayDir) fs.rmSync(gatewayDir, { recursive: true, force: true });
});

function providerCard(name) {
  return `.provider-card[data-provider="${name}"]`;
}

test("Providers: a saved base URL reaches the provider, shows on the Dashboard and survives a restart", async () => {
  await panel.show("providers", `document.querySelector('${providerCard("ollama")} .provider-save')`);
  assert.equal(
    await panel.js(`return document.querySelector(arguments[0]).placeholder;`, `${providerCard("ollama")} .provider-api-key`),
    "Paste API key",
  );
  await panel.setValue(`${providerCard("ollama")} .provider-base-url`, ` ${upstream.baseUrl} `);
  await panel.clickJs(`${providerCard("ollama")} .provider-save`);
  // Saving redraws the page; the new card carries the stored value.
  await panel.until(
    `document.querySelector(arguments[0])?.value === arguments[1]`,
    { what: "the saved base URL" },
    `${providerCard("ollama")} .provider-base-url`,
    upstream.baseUrl,
  );

  await panel.clickJs(`${providerCard("ollama")} .provider-test`);
  await panel.until(`document.querySelector(arguments[0])?.textContent.includes("online")`, { what: "ollama online" }, `${providerCard("ollama")} .badge`);

  await panel.show("dashboard");
  await panel.waitText("#total-chat-count", "0");
  await panel.until(
    `[...document.querySelectorAll("#providers-list .row")].some((r) => r.textContent.includes("ollama") && r.textContent.includes("online"))`,
    { what: "ollama online on the Dashboard" },
  );

  // The gateway stores the key file privately and keeps the value over a restart.
  const stored = path.join(gatewayDir, "configs", "providers.json");
  assert.equal(fs.statSync(stored).mode & 0o777, 0o600);
  await gateway.stop();
  gateway = await startOurGateway();
  await panel.driver.navigate().refresh();
  await rig.waitForFrame(panel.driver);
  await panel.show("providers", `document.querySelector('${providerCard("ollama")} .provider-base-url')`);
  assert.equal(await panel.js(`return document.querySelector(arguments[0]).value;`, `${providerCard("ollama")} .provider-base-url`), upstream.baseUrl);
  await panel.screenshot("e2e-providers");
});

test("a keyword rule routes a streamed Test Chat, which History, the Dashboard and the api log then show", async () => {
  // The registry fills from the provider's probe after the restart.
  await panel.show("routing", `[...document.querySelectorAll("#route-model option")].some((o) => o.value === "ollama/llama3:8b")`);
  await panel.setValue("#route-name", "code route");
  await panel.setValue("#route-priority", "10");
  await panel.setValue("#route-match-type", "keyword");
  await panel.setValue("#route-keyword", "code");
  await panel.setValue("#route-provider", "auto");
  await panel.setValue("#route-model", "ollama/qwen2:1.5b");
  await panel.clickJs("#route-save");
  // Saving redraws the whole page, whose buttons work once its models are in.
  await panel.until(
    `document.getElementById("routing-page-list").textContent.includes("code route") &&
     [...document.querySelectorAll("#route-model option")].some((o) => o.value === "ollama/qwen2:1.5b")`,
    { what: "the rule listed on the redrawn page" },
  );

  await panel.setValue("#route-evaluate-message", "Please review this CODE");
  await panel.clickJs("#route-evaluate");
  const evaluation = JSON.parse(await panel.waitChanged("#route-evaluate-output", "Evaluating..."));
  assert.equal(evaluation.matched, true);
  assert.equal(evaluation.rule, "code route");
  assert.equal(evaluation.provider, "ollama");
  assert.equal(evaluation.model, "qwen2:1.5b");

  // The reply streams in pieces, one of which splits a character in two.
  upstream.next({ pieces: ["Réponse ", "en ", "flux ✓"], splitBytes: 7 });
  await panel.show("chat", `document.getElementById("chat-send")`);
  await panel.waitChatWired();
  await panel.setValue("#chat-message", "Please review this code");
  await panel.clickJs("#chat-send");
  await panel.waitText("#chat-response", "Réponse en flux ✓");
  await panel.waitText("#chat-send", "Send Streaming");
  const sent = upstream.chatRequests().at(-1);
  assert.equal(sent.body.model, "qwen2:1.5b");
  assert.deepEqual(sent.body.messages, [{ role: "user", content: "Please review this code" }]);

  await panel.show("history", `document.querySelector("#history-list .history-card")`);
  const card = await panel.text("#history-list .history-card");
  for (const part of ["ollama", "qwen2:1.5b", "route code route", "success", "Please review this code", "Réponse en flux ✓"]) {
    assert.ok(card.includes(part), `history card lacks ${part}: ${card}`);
  }

  await panel.show("dashboard");
  await panel.waitText("#total-chat-count", "1");

  await panel.show("logs", `document.getElementById("log-name")`);
  await panel.setValue("#log-name", "api");
  await panel.until(`document.getElementById("logs-output").textContent.includes("POST /chat/stream")`, { what: "the chat in the api log" });
  await panel.screenshot("e2e-logs");
});
