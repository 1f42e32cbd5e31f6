// @ts-check
// Logs: the last lines of one of the gateway's logs.

import { apiGet } from "../api.js";
import { optionList } from "../html.js";
import { byId, currentVisit, element, failInto, field, isShown, latestOnly, loadIntoPanel, onGuardedClick, pageContent, setText } from "../page.js";

export const title = "Logs";
export const subtitle = "Inspect API, provider, routing, and service logs";

/**
 * Draws the page and loads the first log.
 * @returns {Promise<void>}
 */
export async function render() {
  const visit = currentVisit();
  pageContent().innerHTML = `<section class="panel">
  <div class="panel-header"><h3>Logs</h3><button id="logs-refresh">Refresh</button></div>
  <div class="form-grid">
    <label>Log<select id="log-name">${optionList(["api", "provider", "routing", "service"])}</select></label>
    <label>Lines<input type="number" id="log-lines" value="100" min="10" max="1000" /></label>
  </div>
  <div class="response-box" id="logs-output">Choose a log and refresh.</div>
</section>`;
  // Only the newest load may write: an older, slower answer for a log
  // chosen earlier never replaces the log chosen now.
  const nextLoad = latestOnly();
  const load = () => loadLogs(visit, nextLoad());
  onGuardedClick(byId("logs-refresh"), load);
  element("log-name").addEventListener("change", () => {
    load();
  });
  load();
}

/**
 * @param {number} visit
 * @param {() => boolean} isNewest
 */
async function loadLogs(visit, isNewest) {
  const logName = field("log-name").value;
  const lines = field("log-lines").value;
  element("logs-output").textContent = "Loading logs...";
  const current = () => isShown(visit) && isNewest();
  await loadIntoPanel(current, failInto("logs-output", "Could not load logs"), async () => {
    const answer = await apiGet(`/logs/${logName}?lines=${lines}`);
    if (!current()) return;
    if (answer.success !== true) {
      setText("logs-output", answer.error || "Failed to load log.");
      return;
    }
    const entries = answer.entries;
    setText("logs-output", entries.length === 0 ? "No log entries yet." : entries.join("\n"));
  });
}
