// @ts-check
// History: the gateway's conversation records, filtered on the page by
// provider, status and a search text.

import { apiDelete, apiGet, getProviderNames, listField } from "../api.js";
import { badge, escapeHtml, optionList, SEP } from "../html.js";
import { byId, currentVisit, element, failInto, field, isShown, latestOnly, loadIntoPanel, onGuardedClick, pageContent, placeGradually, setText } from "../page.js";

export const title = "History";
export const subtitle = "Conversation records, routing decisions, and latency";

const PREVIEW_LENGTH = 220;

/**
 * @typedef {object} HistoryEntry One conversation as the gateway records it.
 * @property {string} [timestamp]
 * @property {string} [provider]
 * @property {string} [model]
 * @property {string | null} [route_rule]
 * @property {number} [latency_ms]
 * @property {boolean} [success]
 * @property {string} [prompt]
 * @property {string} [response]
 * @property {string | null} [error]
 * @property {number} [id] rises with time; `before` pages back from it
 * @property {string} [access_key] the key's name, "local" for none
 * @property {string} [surface] the client surface that asked
 * @property {number | null} [prompt_tokens]
 * @property {number | null} [completion_tokens]
 */

// The entries of the page's last successful load, with the lower-cased
// search text and the card of each: a keystroke only scans, and puts back
// cards built once per load.
/** @type {HistoryEntry[]} */
let allEntries = [];
/** @type {string[]} */
let allSearchTexts = [];
/** @type {Element[]} */
let allCards = [];
/** @type {Promise<string[]> | null} the configured providers, asked for once a drawing */
let configuredProviders = null;

// Cards are at least this tall, in px.
const CARD_HEIGHT = 150;

// Where the next older entries start; null when none are left.
/** @type {number | null} */
let nextBefore = null;

/**
 * The lower-cased text a search looks in: the fields joined with single
 * spaces, a missing one as "", the key's name last.
 * @param {HistoryEntry} entry
 * @returns {string}
 */
export function historySearchText(entry) {
  return [entry.prompt, entry.response, entry.provider, entry.model, entry.route_rule, entry.error, entry.access_key].join(" ").toLowerCase();
}

/**
 * Whether the entry's day (UTC, from its timestamp) lies in the range; an
 * empty bound leaves that side open.
 * @param {HistoryEntry} entry
 * @param {string} from "YYYY-MM-DD" or ""
 * @param {string} to "YYYY-MM-DD" or ""
 * @returns {boolean}
 */
export function inDateRange(entry, from, to) {
  if (!from && !to) return true;
  const day = String(entry.timestamp ?? "").slice(0, 10);
  return (!from || day >= from) && (!to || day <= to);
}

/**
 * The card's second line: who asked, through which surface, and the tokens.
 * @param {HistoryEntry} entry
 * @returns {string}
 */
export function historyMeta(entry) {
  const tokens = (/** @type {number | null | undefined} */ n) => (n === null || n === undefined ? "?" : String(n));
  return `key ${entry.access_key || "local"}${SEP}${entry.surface || "unknown surface"}${SEP}${tokens(entry.prompt_tokens)} prompt + ${tokens(entry.completion_tokens)} completion tokens`;
}

/**
 * @param {unknown} value
 * @returns {string} the start of the text, at most PREVIEW_LENGTH code units
 */
function preview(value) {
  return String(value ?? "").slice(0, PREVIEW_LENGTH);
}

/**
 * The cards of the entries, in their order, parsed from their markup in
 * one go.
 * @param {HistoryEntry[]} entries
 * @returns {Element[]}
 */
function buildCards(entries) {
  // A template's content is inert: nothing in it loads or runs.
  const template = document.createElement("template");
  template.innerHTML = entries.map(historyCard).join("");
  return Array.from(template.content.children);
}

/**
 * @param {HistoryEntry} entry
 * @returns {string}
 */
function historyCard(entry) {
  const succeeded = entry.success === true;
  const response = preview(entry.response) || String(entry.error ?? "");
  // "Show all" only where the preview cut the text.
  const more = (/** @type {unknown} */ text, /** @type {string} */ part) => (String(text ?? "").length > PREVIEW_LENGTH ? `<button class="history-more" data-part="${part}">Show all</button>` : "");
  return `<div class="history-card"><div class="history-header"><div><div class="row-title">${escapeHtml(entry.timestamp)}</div><div class="row-sub">${escapeHtml(entry.provider)}${SEP}${escapeHtml(entry.model)}${SEP}route ${escapeHtml(entry.route_rule || "manual")}${SEP}${escapeHtml(entry.latency_ms)} ms</div><div class="row-sub history-meta">${escapeHtml(historyMeta(entry))}</div></div>${badge(succeeded ? "success" : "failed", succeeded ? "success" : "error")}</div><div class="history-section"><span class="label">Prompt</span><div class="history-text">${escapeHtml(preview(entry.prompt))}</div>${more(entry.prompt, "prompt")}</div><div class="history-section"><span class="label">Response</span><div class="history-text">${escapeHtml(response)}</div>${preview(entry.response) ? more(entry.response, "response") : ""}</div></div>`;
}

/**
 * Draws the page with empty filters, then loads the entries.
 * @returns {Promise<void>}
 */
export async function render() {
  const visit = currentVisit();
  allEntries = [];
  allSearchTexts = [];
  allCards = [];
  nextBefore = null;
  configuredProviders = null;
  pageContent().innerHTML = `<section class="panel">
  <div class="panel-header">
    <h3>Conversation History</h3>
    <div class="panel-actions"><button id="history-clear">Clear History</button><button id="history-refresh">Refresh</button></div>
  </div>
  <div class="form-grid">
    <label>Entries<input type="number" id="history-limit" value="50" min="5" max="500" /></label>
    <label>Search<input type="text" id="history-search" placeholder="Search prompt, response, provider, model..." /></label>
    <label>Provider<select id="history-provider"><option value="all">All Providers</option></select></label>
    <label>Status<select id="history-status"><option value="all" selected>All</option><option value="success">Success</option><option value="failed">Failed</option></select></label>
  </div>
  <div class="form-grid history-dates">
    <label>From<input type="date" id="history-from" /></label>
    <label>To<input type="date" id="history-to" /></label>
  </div>
  <div id="history-filter-summary" class="inline-result"></div>
  <div class="list" id="history-list">Loading history...</div>
  <div class="actions"><button id="history-older" hidden>Load older</button><span class="inline-result" id="history-older-result"></span></div>
</section>`;
  const nextLoad = latestOnly();
  const load = () => loadHistory(visit, nextLoad());
  onGuardedClick(byId("history-refresh"), load);
  onGuardedClick(byId("history-clear"), () => clearHistory(visit, load));
  element("history-search").addEventListener("input", applyHistoryFilters);
  element("history-provider").addEventListener("change", applyHistoryFilters);
  element("history-status").addEventListener("change", applyHistoryFilters);
  element("history-from").addEventListener("change", applyHistoryFilters);
  element("history-to").addEventListener("change", applyHistoryFilters);
  element("history-list").addEventListener("click", expandText);
  onGuardedClick(byId("history-older"), () => loadOlder(visit, nextLoad()));
  element("history-limit").addEventListener("change", () => {
    load();
  });
  load();
}

/**
 * @param {number} visit
 * @param {() => boolean} isNewest
 */
async function loadHistory(visit, isNewest) {
  const limitField = field("history-limit");
  const limit = limitField.value === "" ? 50 : limitField.value;
  element("history-list").textContent = "Loading history...";
  const current = () => isShown(visit) && isNewest();
  await loadIntoPanel(current, failInto("history-list", "Could not load history"), async () => {
    const answer = await apiGet(`/history?limit=${limit}`);
    if (!current()) return;
    const entries = listField(answer, "entries");
    const searchTexts = entries.map(historySearchText);
    const cards = buildCards(entries);
    allEntries = entries;
    allSearchTexts = searchTexts;
    allCards = cards;
    showOlder(answer.next_before);
    // The filter offers every configured provider, custom ones included, as
    // well as those of older entries; without the list, the entries' alone.
    // It is asked for once a drawing, after its first history answer.
    configuredProviders ??= getProviderNames().catch(() => []);
    populateProviderFilter(await configuredProviders);
    if (!current()) return;
    applyHistoryFilters();
  });
}

/**
 * @param {unknown} before the answer's next_before
 */
function showOlder(before) {
  nextBefore = typeof before === "number" ? before : null;
  const button = byId("history-older");
  if (button) button.hidden = nextBefore === null;
}

/**
 * Adds the next older entries after the loaded ones, keeping the filters.
 * @param {number} visit
 * @param {() => boolean} isNewest
 */
async function loadOlder(visit, isNewest) {
  if (nextBefore === null) return;
  const limitField = field("history-limit");
  const limit = limitField.value === "" ? 50 : limitField.value;
  const current = () => isShown(visit) && isNewest();
  setText("history-older-result", "Loading...");
  const loaded = await loadIntoPanel(current, failInto("history-older-result", "Could not load older entries"), async () => {
    const answer = await apiGet(`/history?limit=${limit}&before=${nextBefore}`);
    if (!current()) return;
    const entries = listField(answer, "entries");
    allEntries = allEntries.concat(entries);
    allSearchTexts = allSearchTexts.concat(entries.map(historySearchText));
    allCards = allCards.concat(buildCards(entries));
    showOlder(answer.next_before);
    populateProviderFilter((await configuredProviders) ?? [], true);
    if (!current()) return;
    applyHistoryFilters();
  });
  if (loaded && current()) setText("history-older-result", nextBefore === null ? "No older entries." : "");
}

/**
 * "Show all": the whole text that was loaded replaces the preview.
 * @param {Event} event
 */
function expandText(event) {
  const button = /** @type {HTMLElement} */ (event.target).closest(".history-more");
  if (!button) return;
  const card = /** @type {Element} */ (button.closest(".history-card"));
  const entry = allEntries[allCards.indexOf(card)];
  const text = button.previousElementSibling;
  if (!entry || !text) return;
  text.textContent = String((/** @type {HTMLElement} */ (button).dataset.part === "prompt" ? entry.prompt : entry.response) ?? "");
  button.remove();
}

/**
 * Offers each configured provider and each provider of the loaded entries
 * once, sorted, and chooses all, or with `keep` the one chosen if still
 * offered.
 * @param {string[]} configured
 * @param {boolean} [keep]
 */
function populateProviderFilter(configured, keep = false) {
  const select = /** @type {HTMLSelectElement | null} */ (byId("history-provider"));
  if (!select) return;
  /** @type {Set<string>} */
  const names = new Set(configured);
  for (const entry of allEntries) {
    if (entry.provider) names.add(String(entry.provider));
  }
  const sorted = Array.from(names).sort();
  const chosen = select.value;
  select.innerHTML = `<option value="all">All Providers</option>${optionList(sorted)}`;
  select.value = keep && names.has(chosen) ? chosen : "all";
}

/** Shows the loaded entries that pass the provider, status and search filters. */
function applyHistoryFilters() {
  const search = field("history-search").value.toLowerCase().trim();
  const provider = field("history-provider").value;
  const status = field("history-status").value;
  const from = field("history-from").value;
  const to = field("history-to").value;
  /** @type {Element[]} */
  const matching = [];
  for (let i = 0; i < allEntries.length; i++) {
    const entry = allEntries[i];
    if (provider !== "all" && entry.provider !== provider) continue;
    if (status === "success" && entry.success !== true) continue;
    if (status === "failed" && entry.success === true) continue;
    if (search && !allSearchTexts[i].includes(search)) continue;
    if (!inDateRange(entry, from, to)) continue;
    matching.push(allCards[i]);
  }
  const shown = matching.length;
  setText("history-filter-summary", `${shown} of ${allEntries.length} entries shown`);
  const list = element("history-list");
  if (shown === 0) {
    list.textContent = "No matching history entries.";
    return;
  }
  placeGradually(list, matching, CARD_HEIGHT);
}

/**
 * @param {number} visit
 * @param {() => Promise<void>} load
 */
async function clearHistory(visit, load) {
  if (!confirm("Clear all conversation history?")) return;
  await apiDelete("/history");
  if (isShown(visit)) await load();
}
