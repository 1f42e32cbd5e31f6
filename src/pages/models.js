// @ts-check
// Models: the gateway's unified registry, one row per model.

import { getModels } from "../api.js";
import { badge, escapeHtml, row, SEP } from "../html.js";
import { byId, currentVisit, element, failInto, fillRowsGradually, isShown, loadIntoPanel, onGuardedClick, pageContent } from "../page.js";

export const title = "Models";
export const subtitle = "Unified model registry";

// Rows are at least this tall, in px.
const ROW_HEIGHT = 40;
const AVAILABLE = badge("available", "online");

/**
 * Sizes are counted in units of 1024^3 bytes; Math.round takes halves up.
 * @param {number | null | undefined} size in bytes
 * @returns {string}
 */
export function modelSizeText(size) {
  if (!size) return "Unknown size";
  return `${Math.round(size / 1024 / 1024 / 1024)} GB`;
}

/**
 * @param {import("../html.js").Model} model
 * @param {string} mark attributes for the row's own tag
 * @returns {string}
 */
function modelRow(model, mark) {
  const modified = model.modified_at || "Unknown modified date";
  return row(
    escapeHtml(model.name),
    `${escapeHtml(model.provider)}${SEP}${escapeHtml(modelSizeText(model.size))}${SEP}${escapeHtml(modified)}`,
    AVAILABLE,
    mark,
  );
}

/**
 * Draws the page, then the registry's rows.
 * @returns {Promise<void>}
 */
export async function render() {
  const visit = currentVisit();
  pageContent().innerHTML = `<section class="panel">
  <div class="panel-header"><h3>Models</h3><button id="models-refresh">Refresh</button></div>
  <div id="models-page-list" class="list">Loading models...</div>
</section>`;
  onGuardedClick(byId("models-refresh"), render);
  await loadIntoPanel(() => isShown(visit), failInto("models-page-list", "Could not load models"), async () => {
    const models = await getModels();
    if (!isShown(visit)) return;
    const list = element("models-page-list");
    if (models.length === 0) {
      list.textContent = "No models detected.";
      return;
    }
    fillRowsGradually(list, models, modelRow, ROW_HEIGHT);
  });
}
