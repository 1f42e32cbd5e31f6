// @ts-check
// Dashboard: the gateway's figures, provider health and services, in one
// request.

import { apiGet, showBackend } from "../api.js";
import { timeChart } from "../charts.js";
import { escapeHtml, row, SEP, statusBadge } from "../html.js";
import { byId, currentVisit, element, errorText, fillGradually, isShown, loadIntoPanel, onGuardedClick, pageContent, setText } from "../page.js";

export const title = "Dashboard";
export const subtitle = "Unified provider infrastructure status";

// Rows are at least this tall, in px.
const ROW_HEIGHT = 40;

// Label, id of the figure, caption, id of the caption when it is filled in.
const CARDS = [
  ["Total Chats", "total-chat-count", "Requests handled by QZ Arvex", ""],
  ["Success Rate", "success-rate", "Successful responses", "success-sub"],
  ["Avg Latency", "average-latency", "Milliseconds per request", ""],
  ["Failed Chats", "failed-chat-count", "Failed or errored requests", ""],
  ["Providers", "provider-count", "Loading provider state", "provider-sub"],
  ["Models", "model-count", "Available through unified registry", ""],
  ["Routing Rules", "routing-count", "Automatic model selection rules", ""],
  ["Services", "service-count", "Checking services", "service-sub"],
];

/** Draws the cards and both lists in their loading state. */
function writeFrame() {
  const cards = CARDS.map(
    ([label, valueId, caption, captionId]) =>
      `<div class="card"><span class="label">${label}</span><strong id="${valueId}">-</strong><p${captionId ? ` id="${captionId}"` : ""}>${caption}</p></div>`,
  ).join("");
  pageContent().innerHTML = `<section class="grid">${cards}</section>
<section class="panel chart-panel">
  <div class="panel-header"><h3>Requests, last 24 hours</h3></div>
  <div id="dashboard-usage-chart" class="list">Loading usage...</div>
</section>
<section class="panel">
  <div class="panel-header">
    <h3>Provider Status</h3>
    <div class="panel-actions"><span class="inline-result" id="dashboard-refresh-status">Auto refresh: 30s</span><button id="refresh-btn">Refresh</button></div>
  </div>
  <div id="providers-list" class="list">Loading providers...</div>
</section>
<section class="panel">
  <div class="panel-header"><h3>Services</h3></div>
  <div id="services-list" class="list">Loading services...</div>
</section>`;
  onGuardedClick(byId("refresh-btn"), render);
}

/**
 * A failure replaces the whole page.
 * @param {string} message
 */
function showUnavailable(message) {
  pageContent().innerHTML = `<section class="panel"><div class="panel-header"><h3>Backend Unavailable</h3></div><div class="list">Could not reach backend: ${escapeHtml(message)}</div></section>`;
}

/**
 * Draws the cards with placeholders, then fills them from one request.
 * @returns {Promise<void>}
 */
export async function render() {
  const visit = currentVisit();
  writeFrame();
  showBackend("checking");
  const loaded = await loadIntoPanel(() => isShown(visit), showUnavailable, async () => {
    const data = await apiGet("/dashboard");
    if (!isShown(visit)) return;
    if (!data.success) throw new Error(data.error || "Dashboard request failed");
    const stats = data.stats ?? {};
    const summary = data.summary;
    const providerRows = rowsByName(data.providers, providerRow);
    const serviceRows = rowsByName(data.services, serviceRow);
    // An earlier render's failure view may have replaced the cards; the
    // answer arriving last is the one shown, so bring them back.
    if (!byId("total-chat-count")) writeFrame();
    setText("total-chat-count", stats.total_chats ?? 0);
    setText("success-rate", `${stats.success_rate ?? 0}%`);
    setText("success-sub", `${stats.successful_chats ?? 0} successful chats`);
    setText("average-latency", stats.average_latency_ms ?? 0);
    setText("failed-chat-count", stats.failed_chats ?? 0);
    setText("provider-count", summary.provider_count);
    setText("provider-sub", `${summary.online_provider_count} online, ${summary.enabled_provider_count} enabled`);
    setText("model-count", summary.model_count);
    setText("routing-count", summary.routing_rule_count);
    setText("service-count", summary.service_count);
    setText("service-sub", `${summary.online_service_count} online`);
    fillRows(element("providers-list"), providerRows, "No providers configured.");
    fillRows(element("services-list"), serviceRows, "No services registered.");
  });
  if (loaded && isShown(visit)) await loadUsageChart(visit);
}

/**
 * The requests of the last 24 hours, asked once the figures are in, so
 * the status pill keeps saying what the figures' request found. A failure
 * stays in the chart's own box.
 * @param {number} visit
 */
async function loadUsageChart(visit) {
  try {
    const answer = await apiGet("/usage?range=24h");
    const box = byId("dashboard-usage-chart");
    if (!isShown(visit) || !box) return;
    const buckets = answer.series?.[0]?.buckets ?? [];
    box.innerHTML = timeChart({
      title: "Requests and failures over the last 24 hours",
      unit: "requests",
      starts: buckets.map((/** @type {any} */ b) => Date.parse(b.start)),
      bucketMs: answer.bucket_seconds * 1000,
      lines: [
        { name: "Requests", values: buckets.map((/** @type {any} */ b) => b.requests) },
        { name: "Failures", values: buckets.map((/** @type {any} */ b) => b.failures) },
      ],
    });
  } catch (error) {
    const box = byId("dashboard-usage-chart");
    if (isShown(visit) && box) box.textContent = `Could not load usage: ${errorText(error)}`;
  }
}

/**
 * One row per entry of a map by name.
 * @param {Record<string, any> | null | undefined} byName
 * @param {(name: string, entry: any) => string} rowOf
 * @returns {string[]}
 */
function rowsByName(byName, rowOf) {
  if (!byName) return [];
  return Object.keys(byName).map((name) => rowOf(name, byName[name]));
}

/**
 * @param {HTMLElement} list
 * @param {string[]} rows
 * @param {string} none the text when there are no rows
 */
function fillRows(list, rows, none) {
  if (rows.length === 0) list.textContent = none;
  else fillGradually(list, rows, ROW_HEIGHT);
}

/**
 * @param {string} name
 * @param {any} provider its health
 * @returns {string}
 */
function providerRow(name, provider) {
  const status = provider.status || "unknown";
  const enabled = provider.enabled ? "Enabled" : "Disabled";
  const latency = provider.latency_ms ?? "n/a";
  const checked = provider.last_checked || "never";
  return row(escapeHtml(name), `${enabled}${SEP}${escapeHtml(latency)} ms${SEP}checked ${escapeHtml(checked)}`, statusBadge(status));
}

/**
 * @param {string} name
 * @param {any} service
 * @returns {string}
 */
function serviceRow(name, service) {
  const status = service.status || "unknown";
  const description = service.description || "No description";
  return row(escapeHtml(name), escapeHtml(description), statusBadge(status));
}
