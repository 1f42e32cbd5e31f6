// @ts-check
// API: the gateway's base URL and ready-to-copy examples of calling it,
// through the panel's own chat calls and through the clients of the OpenAI
// and Ollama surfaces.

import { apiGet, currentApiBase } from "../api.js";
import { escapeHtml } from "../html.js";
import { clientExamples, listensBeyondLoopback } from "./client_examples.js";
import { byId, copyToClipboard, currentVisit, failInto, isShown, loadIntoPanel, onGuardedClick, pageContent } from "../page.js";

export const title = "API";
export const subtitle = "Unified application interface";

/**
 * @typedef {object} ApiExamples Calls of the chat endpoints, one text each.
 * @property {string} curl
 * @property {string} python
 * @property {string} javascript
 * @property {string} streaming
 */

/**
 * The examples for a gateway at `baseUrl`.
 * @param {string} baseUrl
 * @returns {ApiExamples}
 */
export function apiExamples(baseUrl) {
  const curl = [
    `curl -X POST ${baseUrl}/chat \\`,
    `-H "Content-Type: application/json" \\`,
    `-d '{`,
    `  "provider": "auto",`,
    `  "model": "auto",`,
    `  "message": "Hello from QZ Arvex"`,
    `}'`,
  ];
  const python = [
    `import requests`,
    ``,
    `response = requests.post(`,
    `    "${baseUrl}/chat",`,
    `    json={`,
    `        "provider": "auto",`,
    `        "model": "auto",`,
    `        "message": "Hello from QZ Arvex"`,
    `    }`,
    `)`,
    ``,
    `print(response.json())`,
  ];
  /**
   * @param {string} path
   * @param {string} message
   */
  const fetchLines = (path, message) => [
    `const response = await fetch("${baseUrl}${path}", {`,
    `  method: "POST",`,
    `  headers: {`,
    `    "Content-Type": "application/json"`,
    `  },`,
    `  body: JSON.stringify({`,
    `    provider: "auto",`,
    `    model: "auto",`,
    `    message: "${message}"`,
    `  })`,
    `});`,
  ];
  const javascript = [
    ...fetchLines("/chat", "Hello from QZ Arvex"),
    ``,
    `const data = await response.json();`,
    `console.log(data);`,
  ];
  const streaming = [
    ...fetchLines("/chat/stream", "Stream this response"),
    ``,
    `const reader = response.body.getReader();`,
    `const decoder = new TextDecoder();`,
    ``,
    `while (true) {`,
    `  const { value, done } = await reader.read();`,
    `  if (done) break;`,
    `  console.log(decoder.decode(value));`,
    `}`,
  ];
  return {
    curl: curl.join("\n"),
    python: python.join("\n"),
    javascript: javascript.join("\n"),
    streaming: streaming.join("\n"),
  };
}

/**
 * A titled block showing `text`, with a button that copies it.
 * @param {string} blockTitle
 * @param {string} bodyClass
 * @param {string} text
 * @param {string} copyLabel
 * @returns {string}
 */
function apiBlock(blockTitle, bodyClass, text, copyLabel) {
  const escaped = escapeHtml(text);
  return `<div class="api-block"><div class="row-title">${blockTitle}</div><div class="${bodyClass}">${escaped}</div><div class="actions"><button class="copy-btn" data-copy="${escaped}">${copyLabel}</button></div></div>`;
}

/**
 * Draws the page, then the examples for the gateway's own base URL.
 * @returns {Promise<void>}
 */
export async function render() {
  const visit = currentVisit();
  pageContent().innerHTML = `<section class="panel">
  <div class="panel-header"><h3>API Integration</h3><button id="api-refresh">Refresh</button></div>
  <div class="list" id="api-page-content">Loading API information...</div>
</section>`;
  onGuardedClick(byId("api-refresh"), render);
  let baseUrl = "";
  let needsKey = false;
  const loaded = await loadIntoPanel(() => isShown(visit), failInto("api-page-content", "Could not load API info"), async () => {
    const settings = await apiGet("/api-settings");
    baseUrl = settings.base_url || currentApiBase();
    needsKey = listensBeyondLoopback(settings.listening?.host ?? settings.host);
  });
  if (!loaded || !isShown(visit)) return;
  const content = byId("api-page-content");
  if (!content) return;
  const examples = apiExamples(baseUrl);
  content.innerHTML = [
    apiBlock("Base URL", "row-sub", baseUrl, "Copy Base URL"),
    apiBlock("cURL", "code-block", examples.curl, "Copy cURL"),
    apiBlock("Python", "code-block", examples.python, "Copy Python"),
    apiBlock("JavaScript", "code-block", examples.javascript, "Copy JavaScript"),
    apiBlock("JavaScript Streaming", "code-block", examples.streaming, "Copy Streaming Example"),
    ...clientExamples(baseUrl, needsKey).map((example) => apiBlock(example.title, "code-block", example.text, example.copyLabel)),
  ].join("");
  for (const copy of content.querySelectorAll(".copy-btn")) {
    const copyButton = /** @type {HTMLButtonElement} */ (copy);
    copyButton.addEventListener("click", async () => {
      const copied = await copyToClipboard(/** @type {string} */ (copyButton.dataset.copy));
      copyButton.textContent = copied ? "Copied" : "Copy Failed";
      setTimeout(() => {
        if (copyButton.textContent === "Copied") copyButton.textContent = "Copy";
      }, 1000);
    });
  }
}
