// @ts-check
// Usage: requests, tokens and latency over a time range from the gateway's
// history, as charts, and a table of the groups with their totals.

import { apiGet } from "../api.js";
import { timeChart } from "../charts.js";
import { escapeHtml } from "../html.js";
import { byId, currentVisit, element, failInto, field, isShown, latestOnly, loadIntoPanel, onGuardedClick, pageContent } from "../page.js";

export const title = "Usage";
export const subtitle = "Requests, tokens and latency over time";

/** The ranges offered, and how the empty state says each. */
export const RANGES = [
  ["1h", "hour"],
  ["24h", "24 hours"],
  ["7d", "7 days"],
  ["30d", "30 days"],
];

const GROUPS = [
  ["", "No grouping"],
  ["provider", "Provider"],
  ["model", "Model"],
  ["key", "Access key"],
  ["surface", "Client surface"],
];

/**
 * @typedef {object} UsageBucket
 * @property {string} start
 * @property {number} requests
 * @property {number} failures
 * @property {number} prompt_tokens
 * @property {number} completion_tokens
 * @property {number} latency_ms_p50
 * @property {number} latency_ms_p95
 */

/**
 * @typedef {object} UsageSeries
 * @property {string} group
 * @property {UsageBucket[]} buckets
 */

/**
 * @typedef {object} UsageAnswer What GET /usage answers.
 * @property {string} range
 * @property {number} bucket_seconds
 * @property {UsageSeries[]} series
 * @property {{ requests: number, failures: number, prompt_tokens: number, completion_tokens: number }} totals
 */

/**
 * @typedef {object} GroupTotals
 * @property {string} group
 * @property {number} requests
 * @property {number} failures
 * @property {number} prompt_tokens
 * @property {number} completion_tokens
 */

// The range shown last, kept while the panel runs.
let chosenRange = "24h";
let chosenGroup = "";

/**
 * @param {string} range
 * @returns {string} what the page says when the range holds no request
 */
export function emptyText(range) {
  const found = RANGES.find(([key]) => key === range);
  return `No requests in the last ${found ? found[1] : range}. Send one from Test Chat or any client.`;
}

/**
 * Each series summed over its buckets, most requests first.
 * @param {UsageSeries[]} series
 * @returns {GroupTotals[]}
 */
export function groupTotals(series) {
  const rows = series.map((s) => {
    const t = { group: s.group, requests: 0, failures: 0, prompt_tokens: 0, completion_tokens: 0 };
    for (const b of s.buckets) {
      t.requests += b.requests;
      t.failures += b.failures;
      t.prompt_tokens += b.prompt_tokens;
      t.completion_tokens += b.completion_tokens;
    }
    return t;
  });
  return rows.sort((a, b) => b.requests - a.requests || (a.group < b.group ? -1 : a.group > b.group ? 1 : 0));
}

/**
 * The three charts of an answer without grouping (its one series).
 * @param {UsageAnswer} answer
 * @returns {string}
 */
export function usageCharts(answer) {
  const buckets = answer.series[0]?.buckets ?? [];
  const starts = buckets.map((b) => Date.parse(b.start));
  const bucketMs = answer.bucket_seconds * 1000;
  /** @param {keyof UsageBucket} name */
  const pick = (name) => buckets.map((b) => Number(b[name]) || 0);
  return [
    timeChart({ title: "Requests and failures", unit: "requests", starts, bucketMs, lines: [{ name: "Requests", values: pick("requests") }, { name: "Failures", values: pick("failures") }] }),
    timeChart({ title: "Prompt and completion tokens", unit: "tokens", starts, bucketMs, lines: [{ name: "Prompt tokens", values: pick("prompt_tokens") }, { name: "Completion tokens", values: pick("completion_tokens") }] }),
    timeChart({ title: "Latency", unit: "ms", starts, bucketMs, lines: [{ name: "p50", values: pick("latency_ms_p50") }, { name: "p95", values: pick("latency_ms_p95") }] }),
  ]
    .map((chart, i) => `<div class="chart-block"><h4>${["Requests and failures", "Tokens", "Latency"][i]}</h4>${chart}</div>`)
    .join("");
}

/**
 * @param {GroupTotals[]} rows
 * @returns {string}
 */
function groupTable(rows) {
  const body = rows
    .map(
      (r) =>
        `<tr><td>${escapeHtml(r.group)}</td><td>${r.requests}</td><td>${r.failures}</td><td>${r.prompt_tokens}</td><td>${r.completion_tokens}</td></tr>`,
    )
    .join("");
  return `<table class="data-table" id="usage-table"><thead><tr><th>Group</th><th>Requests</th><th>Failures</th><th>Prompt tokens</th><th>Completion tokens</th></tr></thead><tbody>${body}</tbody></table>`;
}

/**
 * Draws the controls, then loads the chosen range.
 * @returns {Promise<void>}
 */
export async function render() {
  const visit = currentVisit();
  const rangeButtons = RANGES.map(([key]) => `<button class="range-button${key === chosenRange ? " active" : ""}" data-range="${key}">${key}</button>`).join("");
  const groupOptions = GROUPS.map(([key, label]) => `<option value="${key}"${key === chosenGroup ? " selected" : ""}>${label}</option>`).join("");
  pageContent().innerHTML = `<section class="panel">
  <div class="panel-header">
    <h3>Usage</h3>
    <div class="panel-actions"><div class="range-buttons" id="usage-ranges">${rangeButtons}</div><select id="usage-group" aria-label="Group by">${groupOptions}</select><button id="usage-refresh">Refresh</button></div>
  </div>
  <div id="usage-summary" class="inline-result"></div>
  <div id="usage-charts" class="list">Loading usage...</div>
</section>
<section class="panel">
  <div class="panel-header"><h3>Groups</h3></div>
  <div id="usage-groups" class="list"></div>
</section>`;
  const nextLoad = latestOnly();
  const load = () => loadUsage(visit, nextLoad());
  for (const button of pageContent().querySelectorAll(".range-button")) {
    button.addEventListener("click", () => {
      chosenRange = /** @type {HTMLElement} */ (button).dataset.range ?? "24h";
      for (const other of pageContent().querySelectorAll(".range-button")) other.classList.toggle("active", other === button);
      load();
    });
  }
  element("usage-group").addEventListener("change", () => {
    chosenGroup = field("usage-group").value;
    load();
  });
  onGuardedClick(byId("usage-refresh"), load);
  await load();
}

/**
 * The whole range for the charts and, when grouped, the groups for the table.
 * @param {number} visit
 * @param {() => boolean} isNewest
 */
async function loadUsage(visit, isNewest) {
  const range = chosenRange;
  const group = chosenGroup;
  const current = () => isShown(visit) && isNewest();
  await loadIntoPanel(current, failInto("usage-charts", "Could not load usage"), async () => {
    const [whole, grouped] = await Promise.all([
      apiGet(`/usage?range=${range}`),
      group ? apiGet(`/usage?range=${range}&group_by=${group}`) : null,
    ]);
    if (!current()) return;
    if (!whole.success) throw new Error(whole.error || "Usage request failed");
    /** @type {UsageAnswer} */
    const answer = whole;
    const t = answer.totals;
    element("usage-summary").textContent = `${t.requests} requests, ${t.failures} failed, ${t.prompt_tokens} prompt and ${t.completion_tokens} completion tokens in the last ${RANGES.find(([key]) => key === range)?.[1] ?? range}`;
    const groups = element("usage-groups");
    if (t.requests === 0) {
      element("usage-charts").innerHTML = `<div class="empty-state">${escapeHtml(emptyText(range))}</div>`;
      groups.textContent = "No groups to show.";
      return;
    }
    element("usage-charts").innerHTML = usageCharts(answer);
    groups.innerHTML = groupTable(groupTotals((grouped ?? answer).series).filter((r) => r.requests > 0));
  });
}
