// @ts-check
// Providers: one card per configured provider, its health beside its
// settings, with save and connection test.

import { apiGet, apiPost } from "../api.js";
import { escapeHtml, SEP, statusBadge } from "../html.js";
import { byId, currentVisit, element, errorText, failInto, isShown, loadIntoPanel, onGuardedClick, pageContent } from "../page.js";

export const title = "Providers";
export const subtitle = "Manage connected AI providers";

// Stands for a stored key, which the gateway never sends back.
const KEY_MASK = "\u2022".repeat(16);

/**
 * @param {string} name
 * @returns {string}
 */
function providerDescription(name) {
  switch (name) {
    case "ollama":
      return "Local Ollama server.";
    case "ollama_cloud":
      return "Ollama Turbo / cloud API. Paste your Ollama API key here.";
    case "openai":
      return "OpenAI API provider. Paste your OpenAI API key here.";
    default:
      return "Custom provider.";
  }
}

/**
 * Names go into the path encoded, so that "/", "?" or "#" in a name cannot
 * change which path is requested; ordinary names come out unchanged.
 * @param {string} name
 * @returns {string}
 */
function providerPath(name) {
  return `/providers/${encodeURIComponent(name)}`;
}

/**
 * @param {string} name
 * @param {any} settings the provider's stored settings
 * @param {any} health the provider's entry in the dashboard answer
 * @returns {string}
 */
function providerCard(name, settings, health) {
  const status = health.status || "unknown";
  const latency = health.latency_ms ?? "n/a";
  const checked = health.last_checked || "never";
  const details = health.details ?? {};
  const detailText = details.error || details.status || "No additional details";
  const enabled = Boolean(settings.enabled);
  const placeholder = settings.api_key ? KEY_MASK : "Paste API key";
  return `<div class="provider-card" data-provider="${escapeHtml(name)}">
  <div class="provider-card-header">
    <div>
      <div class="row-title">${escapeHtml(name)}</div>
      <div class="row-sub">${escapeHtml(providerDescription(name))}</div>
      <div class="row-sub">Health: ${escapeHtml(status)}${SEP}Latency: ${escapeHtml(latency)} ms${SEP}Checked: ${escapeHtml(checked)}</div>
      <div class="row-sub">${enabled ? "Enabled" : "Disabled"}${SEP}${escapeHtml(detailText)}</div>
    </div>
    ${statusBadge(status)}
  </div>
  <div class="provider-form">
    <label class="checkbox-row"><input type="checkbox" class="provider-enabled"${enabled ? " checked" : ""} />Enabled</label>
    <label>API Key<input type="password" class="provider-api-key" placeholder="${placeholder}" /></label>
    <label>Base URL<input type="text" class="provider-base-url" value="${escapeHtml(settings.base_url)}" /></label>
  </div>
  <div class="actions"><button class="provider-save">Save</button><button class="provider-test">Test Connection</button><span class="inline-result"></span></div>
</div>`;
}

/**
 * Draws the page, then a card per provider from its settings and health.
 * @returns {Promise<void>}
 */
export async function render() {
  const visit = currentVisit();
  pageContent().innerHTML = `<section class="panel">
  <div class="panel-header"><h3>Providers</h3><button id="providers-refresh">Refresh</button></div>
  <div id="providers-page-list" class="list">Loading providers...</div>
</section>`;
  onGuardedClick(byId("providers-refresh"), render);
  const shown = () => isShown(visit);
  await loadIntoPanel(shown, failInto("providers-page-list", "Could not load providers"), async () => {
    const settings = await apiGet("/providers");
    if (!shown()) return;
    const health = await apiGet("/dashboard");
    if (!shown()) return;
    const list = element("providers-page-list");
    const providers = settings.providers;
    const names = Object.keys(providers || {});
    if (names.length === 0) {
      list.textContent = "No providers configured.";
      return;
    }
    const healthByName = health.providers ?? {};
    list.innerHTML = names.map((name) => providerCard(name, providers[name], healthByName[name] ?? {})).join("");
    for (const card of list.querySelectorAll(".provider-card")) {
      const form = /** @type {HTMLElement} */ (card);
      onGuardedClick(form.querySelector(".provider-save"), () => saveProvider(form, visit));
      onGuardedClick(form.querySelector(".provider-test"), () => testProvider(form, visit));
    }
  });
}

/**
 * @param {HTMLElement} card
 * @param {string} selector
 * @returns {HTMLInputElement}
 */
function input(card, selector) {
  return /** @type {HTMLInputElement} */ (card.querySelector(selector));
}

/**
 * @param {HTMLElement} card
 * @returns {HTMLElement}
 */
function resultOf(card) {
  return /** @type {HTMLElement} */ (card.querySelector(".inline-result"));
}

/**
 * @param {HTMLElement} card
 * @param {number} visit
 */
async function saveProvider(card, visit) {
  const name = /** @type {string} */ (card.dataset.provider);
  const payload = {
    enabled: input(card, ".provider-enabled").checked,
    api_key: input(card, ".provider-api-key").value.trim(),
    base_url: input(card, ".provider-base-url").value.trim(),
  };
  const result = resultOf(card);
  result.textContent = "Saving...";
  try {
    await apiPost(providerPath(name), payload);
  } catch (error) {
    result.textContent = `Save failed: ${errorText(error)}`;
    return;
  }
  result.textContent = "Saved";
  if (isShown(visit)) await render();
}

/**
 * @param {HTMLElement} card
 * @param {number} visit
 */
async function testProvider(card, visit) {
  const name = /** @type {string} */ (card.dataset.provider);
  const result = resultOf(card);
  result.textContent = "Testing...";
  let answer;
  try {
    answer = await apiGet(`${providerPath(name)}/test`);
  } catch (error) {
    result.textContent = `Test failed: ${errorText(error)}`;
    return;
  }
  result.textContent = answer?.success ? "Connection OK" : `Error: ${answer?.error || answer?.status || "failed"}`;
  if (isShown(visit)) await render();
}
