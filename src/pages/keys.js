// @ts-check
// Access keys: the gateway's keys for clients, with their limits and each
// one's last 30 days; making one (shown once, whole), enabling, limiting
// and revoking them.

import { apiDelete, apiGet, apiPost, getModels, getProviderNames, listField } from "../api.js";
import { timeChart } from "../charts.js";
import { escapeHtml, SEP } from "../html.js";
import { byId, copyToClipboard, currentVisit, element, errorText, failInto, field, fillRowsGradually, isShown, latestOnly, loadIntoPanel, onGuardedClick, pageContent, setText } from "../page.js";

export const title = "Access Keys";
export const subtitle = "Keys for clients, with their limits and usage";

const DAY_MS = 86_400_000;

/**
 * @typedef {object} AccessKey A key as the gateway shows it: never the key itself.
 * @property {string} name
 * @property {string} [prefix]
 * @property {string} [created_at]
 * @property {string | null} [last_used_at]
 * @property {boolean} [enabled]
 * @property {string | null} [expires_at]
 * @property {string[]} [allowed_providers]
 * @property {string[]} [allowed_models]
 * @property {number | null} [rpm]
 * @property {number | null} [tpd]
 * @property {number | null} [max_streams]
 */

// Fields the card writes in its own words; any other the gateway sends is
// shown as it comes.
const KNOWN = new Set(["name", "prefix", "hash", "created_at", "last_used_at", "enabled", "expires_at", "allowed_providers", "allowed_models", "rpm", "tpd", "max_streams"]);
const LIMITS = /** @type {const} */ (["rpm", "tpd", "max_streams"]);
const LIMIT_LABELS = { rpm: "requests/min", tpd: "tokens/day", max_streams: "streams" };

/**
 * The sub-lines of a key's card, as text.
 * @param {AccessKey} key
 * @returns {string[]}
 */
export function keyFacts(key) {
  const limits = LIMITS.map((f) => (key[f] == null ? null : `${key[f]} ${LIMIT_LABELS[f]}`)).filter(Boolean);
  const list = (/** @type {string[] | undefined} */ names) => (names && names.length ? names.join(", ") : "all");
  const facts = [
    `${key.prefix ?? ""}…${SEP}created ${key.created_at ?? "?"}${SEP}last used ${key.last_used_at || "never"}`,
    `${key.enabled === false ? "disabled" : "enabled"}${SEP}${key.expires_at ? `expires ${key.expires_at}` : "no expiry"}${SEP}limits: ${limits.length ? limits.join(", ") : "none"}`,
    `providers: ${list(key.allowed_providers)}${SEP}models: ${list(key.allowed_models)}`,
  ];
  const other = Object.entries(key).filter(([f]) => !KNOWN.has(f));
  if (other.length) facts.push(other.map(([f, v]) => `${f}: ${typeof v === "object" ? JSON.stringify(v) : String(v)}`).join(SEP));
  return facts;
}

/**
 * A limit field's text as the gateway takes it: null for none.
 * @param {string} text
 * @returns {number | null}
 */
export function limitValue(text) {
  const trimmed = text.trim();
  return trimmed === "" ? null : Number(trimmed);
}

/**
 * The checked values of the checkboxes named `name` in `root`.
 * @param {ParentNode} root
 * @param {string} name
 * @returns {string[]}
 */
function checked(root, name) {
  return Array.from(root.querySelectorAll(`input[name="${name}"]:checked`)).map((i) => /** @type {HTMLInputElement} */ (i).value);
}

/**
 * @param {string} name
 * @param {string[]} values
 * @returns {string}
 */
function checkboxes(name, values) {
  if (values.length === 0) return `<span class="row-sub">none known</span>`;
  return values.map((v) => `<label class="checkbox-row"><input type="checkbox" name="${name}" value="${escapeHtml(v)}" />${escapeHtml(v)}</label>`).join("");
}

// Cards are at least this tall, in px.
const CARD_HEIGHT = 150;

/**
 * @param {AccessKey} key
 * @param {string} [mark] attributes for the card's own tag
 * @returns {string}
 */
function keyCard(key, mark = "") {
  const name = escapeHtml(key.name);
  return `<div class="key-card" data-key="${name}"${mark}><div class="history-header"><div><div class="row-title">${name}</div>${keyFacts(key).map((f) => `<div class="row-sub">${escapeHtml(f)}</div>`).join("")}</div><div class="row-actions"><button class="key-toggle">${key.enabled === false ? "Enable" : "Disable"}</button><button class="key-edit">Edit limits</button><button class="small-danger key-revoke">Revoke</button></div></div><div class="key-limits" hidden></div><div class="inline-result key-result"></div><div class="key-usage" data-state="waiting">Usage loads when shown.</div></div>`;
}

/**
 * The limit fields of a card, made when first asked for.
 * @param {AccessKey} key
 * @returns {string}
 */
function limitEditor(key) {
  const inputs = LIMITS.map((f) => `<label>${LIMIT_LABELS[f]}<input type="number" min="1" class="key-limit" data-limit="${f}" value="${escapeHtml(key[f] ?? "")}" placeholder="no limit" /></label>`).join("");
  return `${inputs}<button class="key-save">Save limits</button>`;
}

// The keys of the last load, by name, for the limit editor.
/** @type {Map<string, AccessKey>} */
let loadedKeys = new Map();

/**
 * A key's last 30 days, oldest first, as a small chart.
 * @param {any} answer GET /access-keys/{name}/usage
 * @returns {string}
 */
export function keyUsageChart(answer) {
  const days = [...listField(answer, "days")].reverse();
  const starts = days.map((d) => Date.parse(`${d.date}T00:00:00Z`) || 0);
  const total = days.reduce((n, d) => n + (Number(d.requests) || 0), 0);
  const chart = timeChart({
    title: `Requests of key ${answer.name ?? ""} over 30 days`,
    unit: "requests",
    starts,
    bucketMs: DAY_MS,
    height: 130,
    lines: [
      { name: "Requests", values: days.map((d) => Number(d.requests) || 0) },
      { name: "Failures", values: days.map((d) => Number(d.failures) || 0) },
    ],
  });
  const tokens = days.reduce((n, d) => n + (Number(d.prompt_tokens) || 0) + (Number(d.completion_tokens) || 0), 0);
  return `<div class="row-sub">Last 30 days: ${total} requests, ${tokens} tokens</div>${chart}`;
}

// Loads each card's usage once the card comes into view, so that a long
// list does not send one request per key at once.
/** @type {IntersectionObserver | null} */
let usageWatch = null;

/**
 * Draws the form and the list, then loads the keys and the choices.
 * @returns {Promise<void>}
 */
export async function render() {
  const visit = currentVisit();
  usageWatch?.disconnect();
  usageWatch = null;
  pageContent().innerHTML = `<section class="panel">
  <div class="panel-header"><h3>New Access Key</h3></div>
  <div class="form-grid">
    <label>Name<input type="text" id="keys-name" placeholder="ci-runner" maxlength="64" /></label>
    <label>Requests per minute<input type="number" id="keys-rpm" min="1" placeholder="no limit" /></label>
    <label>Tokens per day<input type="number" id="keys-tpd" min="1" placeholder="no limit" /></label>
    <label>Max streams<input type="number" id="keys-max-streams" min="1" placeholder="no limit" /></label>
    <label>Expires<input type="date" id="keys-expiry" /></label>
  </div>
  <div class="form-grid">
    <div class="field-block"><span class="label">Allowed providers (none: all)</span><div id="keys-providers">Loading providers...</div></div>
    <div class="field-block"><span class="label">Allowed models (none: all)</span><div id="keys-models" class="key-model-choices">Loading models...</div></div>
  </div>
  <div class="actions"><button id="keys-create">Create Key</button><span class="inline-result" id="keys-create-result"></span></div>
  <div id="keys-new" class="key-new" hidden>
    <span class="label">New key</span>
    <code id="keys-new-secret"></code>
    <button id="keys-copy">Copy</button>
    <p>This key will not be shown again.</p>
  </div>
</section>
<section class="panel">
  <div class="panel-header"><h3>Access Keys</h3><div class="panel-actions"><button id="keys-refresh">Refresh</button></div></div>
  <div id="keys-list" class="list">Loading keys...</div>
</section>`;
  const nextLoad = latestOnly();
  const load = () => loadKeys(visit, nextLoad());
  onGuardedClick(byId("keys-refresh"), load);
  onGuardedClick(byId("keys-create"), () => createKey(visit, load));
  onGuardedClick(byId("keys-copy"), async () => {
    const copied = await copyToClipboard(element("keys-new-secret").textContent ?? "");
    setText("keys-create-result", copied ? "Copied." : "Could not copy; select the key and copy it by hand.");
  });
  element("keys-list").addEventListener("click", (event) => onCardClick(event, visit, load));
  loadChoices(visit);
  await load();
}

/**
 * Fills the provider and model choices from the registry.
 * @param {number} visit
 */
async function loadChoices(visit) {
  const [providers, models] = await Promise.allSettled([getProviderNames(), getModels()]);
  if (!isShown(visit)) return;
  const providerNames = providers.status === "fulfilled" ? providers.value : [];
  const modelNames = models.status === "fulfilled" ? models.value.map((m) => `${m.provider}/${m.name}`) : [];
  element("keys-providers").innerHTML = providers.status === "fulfilled" ? checkboxes("keys-provider", providerNames) : escapeHtml(`Could not load providers: ${errorText(providers.reason)}`);
  element("keys-models").innerHTML = models.status === "fulfilled" ? checkboxes("keys-model", modelNames) : escapeHtml(`Could not load models: ${errorText(models.reason)}`);
}

/**
 * @param {number} visit
 * @param {() => boolean} isNewest
 */
async function loadKeys(visit, isNewest) {
  const current = () => isShown(visit) && isNewest();
  await loadIntoPanel(current, failInto("keys-list", "Could not load access keys"), async () => {
    const answer = await apiGet("/access-keys");
    if (!current()) return;
    /** @type {AccessKey[]} */
    const keys = listField(answer, "keys");
    const list = element("keys-list");
    usageWatch?.disconnect();
    if (keys.length === 0) {
      list.textContent = "No access keys yet. Make one above for each client that should reach the gateway.";
      return;
    }
    loadedKeys = new Map(keys.map((k) => [k.name, k]));
    fillRowsGradually(list, keys, keyCard, CARD_HEIGHT);
    usageWatch = new IntersectionObserver((seen) => {
      for (const entry of seen) {
        if (!entry.isIntersecting) continue;
        usageWatch?.unobserve(entry.target);
        loadKeyUsage(visit, /** @type {HTMLElement} */ (entry.target));
      }
    });
    for (const box of list.querySelectorAll(".key-usage")) usageWatch.observe(box);
  });
}

/**
 * @param {number} visit
 * @param {HTMLElement} box a card's usage box
 */
async function loadKeyUsage(visit, box) {
  const name = /** @type {HTMLElement} */ (box.closest(".key-card")).dataset.key ?? "";
  box.dataset.state = "loading";
  box.textContent = "Loading usage...";
  try {
    const answer = await apiGet(`/access-keys/${encodeURIComponent(name)}/usage`);
    if (!isShown(visit) || !box.isConnected) return;
    box.innerHTML = keyUsageChart(answer);
    box.dataset.state = "loaded";
  } catch (error) {
    if (!isShown(visit) || !box.isConnected) return;
    box.textContent = `Could not load usage: ${errorText(error)}`;
    box.dataset.state = "failed";
  }
}

/**
 * The new key's fields from the form.
 * @returns {Record<string, unknown>}
 */
function formFields() {
  const root = pageContent();
  /** @type {Record<string, unknown>} */
  const body = { name: field("keys-name").value.trim() };
  for (const [id, name] of [["keys-rpm", "rpm"], ["keys-tpd", "tpd"], ["keys-max-streams", "max_streams"]]) {
    const value = limitValue(field(id).value);
    if (value !== null) body[name] = value;
  }
  const providers = checked(root, "keys-provider");
  const models = checked(root, "keys-model");
  if (providers.length) body.allowed_providers = providers;
  if (models.length) body.allowed_models = models;
  const expiry = field("keys-expiry").value;
  if (expiry) body.expires_at = `${expiry}T00:00:00Z`;
  return body;
}

/**
 * @param {number} visit
 * @param {() => Promise<void>} load
 */
async function createKey(visit, load) {
  setText("keys-create-result", "Creating...");
  try {
    const answer = await apiPost("/access-keys", formFields());
    if (!isShown(visit)) return;
    // Kept only in this page's markup: leaving the page forgets it.
    element("keys-new-secret").textContent = answer.key?.key ?? "";
    element("keys-new").hidden = false;
    setText("keys-create-result", `Key "${answer.key?.name ?? ""}" made.`);
    field("keys-name").value = "";
    await load();
  } catch (error) {
    if (isShown(visit)) setText("keys-create-result", errorText(error));
  }
}

/**
 * The card's buttons.
 * @param {Event} event
 * @param {number} visit
 * @param {() => Promise<void>} load
 */
async function onCardClick(event, visit, load) {
  const button = /** @type {HTMLElement} */ (event.target).closest("button");
  const card = /** @type {HTMLElement | null} */ (button?.closest(".key-card") ?? null);
  if (!button || !card) return;
  const name = card.dataset.key ?? "";
  const result = /** @type {HTMLElement} */ (card.querySelector(".key-result"));
  const path = `/access-keys/${encodeURIComponent(name)}`;
  /** @param {() => Promise<unknown>} action */
  const act = async (action) => {
    /** @type {HTMLButtonElement} */ (button).disabled = true;
    try {
      await action();
      if (isShown(visit)) await load();
    } catch (error) {
      if (isShown(visit)) result.textContent = errorText(error);
    } finally {
      /** @type {HTMLButtonElement} */ (button).disabled = false;
    }
  };
  if (button.classList.contains("key-toggle")) {
    await act(() => apiPost(path, { enabled: button.textContent === "Enable" }));
  } else if (button.classList.contains("key-edit")) {
    const box = /** @type {HTMLElement} */ (card.querySelector(".key-limits"));
    if (!box.firstChild) box.innerHTML = limitEditor(loadedKeys.get(name) ?? { name });
    box.hidden = !box.hidden;
  } else if (button.classList.contains("key-save")) {
    /** @type {Record<string, number | null>} */
    const limits = {};
    for (const input of card.querySelectorAll(".key-limit")) {
      const i = /** @type {HTMLInputElement} */ (input);
      limits[i.dataset.limit ?? ""] = limitValue(i.value);
    }
    await act(() => apiPost(path, limits));
  } else if (button.classList.contains("key-revoke")) {
    if (!confirm(`Revoke the access key "${name}"? Clients using it are refused from now on.`)) return;
    await act(() => apiDelete(path));
  }
}
