// @ts-check
// Providers: one card per configured provider, its health beside its
// settings, with save and connection test.

import { apiDelete, apiGet, apiPost } from "../api.js";
import { escapeHtml, optionList, SEP, statusBadge } from "../html.js";
import {
  byId,
  currentVisit,
  element,
  errorText,
  failInto,
  field,
  isShown,
  loadIntoPanel,
  onGuardedClick,
  pageContent,
  redraw,
  resultKey,
  setText,
} from "../page.js";

export const title = "Providers";
export const subtitle = "Manage connected AI providers";

// Stands for a stored key, which the gateway never sends back.
const KEY_MASK = "\u2022".repeat(16);
// These are always there; the others can be added and deleted.
const BUILT_IN = ["ollama", "ollama_cloud", "openai"];
// The wire formats a provider may speak; an OpenAI-compatible server is
// "openai".
const TYPES = ["openai", "ollama"];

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
  const hasKey = Boolean(settings.api_key);
  const placeholder = hasKey ? KEY_MASK : "Paste API key";
  const builtIn = settings.built_in ?? BUILT_IN.includes(name);
  const clearKey = hasKey ? `<button class="provider-clear-key">Clear Key</button>` : "";
  const remove = builtIn ? "" : `<button class="small-danger provider-delete">Delete</button>`;
  return `<div class="provider-card" data-provider="${escapeHtml(name)}">
  <div class="provider-card-header">
    <div>
      <div class="row-title">${escapeHtml(name)}</div>
      <div class="row-sub">${escapeHtml(providerDescription(name))}</div>
      <div class="row-sub">Health: ${escapeHtml(status)}${SEP}Latency: ${escapeHtml(latency)} ms${SEP}Checked: ${escapeHtml(checked)}</div>
      <div class="row-sub">${enabled ? "Enabled" : "Disabled"}${SEP}${escapeHtml(detailText)}</div>
      <div class="row-sub provider-type">Type: ${escapeHtml(settings.type || "unknown")}</div>
    </div>
    ${statusBadge(status)}
  </div>
  <div class="provider-form">
    <label class="checkbox-row"><input type="checkbox" class="provider-enabled"${enabled ? " checked" : ""} />Enabled</label>
    <label>API Key<input type="password" class="provider-api-key" placeholder="${placeholder}" /></label>
    <label>Base URL<input type="text" class="provider-base-url" value="${escapeHtml(settings.base_url)}" /></label>
  </div>
  <div class="actions"><button class="provider-save">Save</button><button class="provider-test">Test Connection</button>${clearKey}${remove}<span class="inline-result"${resultKey(`provider:${name}`)}></span></div>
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
  <div class="inline-result" id="providers-result"${resultKey("providers")}></div>
</section>
<section class="panel">
  <div class="panel-header"><h3>Add Provider</h3></div>
  <div class="form-grid">
    <label>Name<input type="text" id="provider-new-name" placeholder="my_vllm" /></label>
    <label>Type<select id="provider-new-type">${optionList(TYPES)}</select></label>
    <label>Base URL<input type="text" id="provider-new-base-url" placeholder="http://localhost:8001/v1" /></label>
    <label>API Key<input type="password" id="provider-new-api-key" placeholder="Optional" /></label>
  </div>
  <div class="actions"><button id="provider-add">Add Provider</button></div>
  <div class="inline-result" id="provider-add-result"${resultKey("provider-add")}></div>
</section>`;
  onGuardedClick(byId("providers-refresh"), render);
  onGuardedClick(byId("provider-add"), () => addProvider(visit));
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
      onGuardedClick(form.querySelector(".provider-clear-key"), () => clearProviderKey(form, visit));
      onGuardedClick(form.querySelector(".provider-delete"), () => deleteProvider(form, visit));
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
function saveProvider(card, visit) {
  const payload = {
    enabled: input(card, ".provider-enabled").checked,
    api_key: input(card, ".provider-api-key").value.trim(),
    base_url: input(card, ".provider-base-url").value.trim(),
  };
  const words = { doing: "Saving...", done: "Saved", failed: "Save failed" };
  return changeProvider(card, visit, words, (name) => apiPost(providerPath(name), payload));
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
  if (isShown(visit)) await redraw(render, visit);
}

/**
 * Runs a change of the card's provider with its progress and outcome in
 * the card's result line, then draws the page anew; a failure draws
 * nothing.
 * @param {HTMLElement} card
 * @param {number} visit
 * @param {{ doing: string, done: string, failed: string }} words
 * @param {(name: string) => Promise<unknown>} change
 */
async function changeProvider(card, visit, words, change) {
  const name = /** @type {string} */ (card.dataset.provider);
  const result = resultOf(card);
  result.textContent = words.doing;
  try {
    await change(name);
  } catch (error) {
    result.textContent = `${words.failed}: ${errorText(error)}`;
    return;
  }
  result.textContent = words.done;
  if (isShown(visit)) await redraw(render, visit);
}

/**
 * Removes the stored key; the gateway then calls the provider without one.
 * @param {HTMLElement} card
 * @param {number} visit
 */
function clearProviderKey(card, visit) {
  const words = { doing: "Clearing key...", done: "Key cleared", failed: "Clear failed" };
  return changeProvider(card, visit, words, (name) => apiPost(providerPath(name), { clear_key: true }));
}

/**
 * @param {HTMLElement} card
 * @param {number} visit
 */
async function deleteProvider(card, visit) {
  const name = /** @type {string} */ (card.dataset.provider);
  if (!confirm(`Delete provider "${name}"?`)) return;
  // The card goes with the redraw: the page's own line says what happened.
  const words = { doing: "Deleting...", done: "Deleted", failed: "Delete failed" };
  await changeProvider(card, visit, words, async () => {
    await apiDelete(providerPath(name));
    setText("providers-result", `Provider ${name} deleted.`);
  });
}

/**
 * Creates a custom provider from the Add Provider form. A name that is
 * taken is refused here: posting it would change that provider instead.
 * @param {number} visit
 */
async function addProvider(visit) {
  const name = field("provider-new-name").value.trim();
  const payload = {
    create: true,
    type: field("provider-new-type").value,
    enabled: true,
    base_url: field("provider-new-base-url").value.trim(),
    api_key: field("provider-new-api-key").value.trim(),
  };
  const result = element("provider-add-result");
  if (!name || !payload.base_url) {
    result.textContent = "Name and base URL are required.";
    return;
  }
  if (byId("providers-page-list")?.querySelector(`.provider-card[data-provider="${CSS.escape(name)}"]`)) {
    result.textContent = `A provider named ${name} exists already; change it in its card.`;
    return;
  }
  result.textContent = "Adding...";
  try {
    await apiPost(providerPath(name), payload);
  } catch (error) {
    if (isShown(visit)) result.textContent = `Add failed: ${errorText(error)}`;
    return;
  }
  if (!isShown(visit)) return;
  result.textContent = `Provider ${name} added.`;
  await redraw(render, visit);
}
