// @ts-check
// Routing: adding, evaluating, toggling and deleting the rules that choose
// a model for a message.

import { apiDelete, apiGet, apiPost, getModels, listField } from "../api.js";
import { badge, escapeHtml, modelOption, optionList, row, SEP } from "../html.js";
import {
  byId,
  currentVisit,
  element,
  errorText,
  failInto,
  field,
  isShown,
  loadIntoPanel,
  numberOr,
  offerProviders,
  onGuardedClick,
  pageContent,
  redraw,
  resultKey,
  setText,
} from "../page.js";

export const title = "Routing";
export const subtitle = "Automatic model selection rules";

// What the provider choice offers until the gateway's list arrives.
const PROVIDER_CHOICES = ["auto", "ollama", "ollama_cloud", "openai"];

/**
 * @typedef {object} Rule A routing rule as the gateway lists it.
 * @property {string} [name]
 * @property {boolean} [enabled]
 * @property {number} [priority]
 * @property {string} [match_type] "keyword", "length" or "fallback"
 * @property {string} [keyword]
 * @property {number} [max_length]
 * @property {string} [provider]
 * @property {string} [model]
 */

/**
 * @param {string} ruleName
 * @returns {string}
 */
function routingPath(ruleName) {
  return `/routing/${encodeURIComponent(ruleName)}`;
}

/**
 * What a rule matches, as markup.
 * @param {Rule} rule
 * @returns {string}
 */
export function ruleMatchText(rule) {
  if (rule.match_type === "keyword") return `keyword "${escapeHtml(rule.keyword)}"`;
  if (rule.match_type === "length") return `max length ${escapeHtml(rule.max_length)}`;
  return "fallback";
}

/**
 * @param {Rule} rule
 * @returns {string}
 */
function ruleRow(rule) {
  const enabled = rule.enabled === true;
  const word = enabled ? "enabled" : "disabled";
  const name = escapeHtml(rule.name);
  return row(
    name,
    `priority ${escapeHtml(rule.priority ?? 100)}${SEP}${ruleMatchText(rule)}${SEP}${escapeHtml(rule.provider || "auto")} \u2192 ${escapeHtml(rule.model)}`,
    `<div class="row-actions">${badge(word, word)}<button class="small-danger route-toggle" data-rule="${name}">${enabled ? "Disable" : "Enable"}</button><button class="small-danger route-delete" data-rule="${name}">Delete</button></div>`,
  );
}

/**
 * Draws the forms, fills the model choice, then lists the rules.
 * @returns {Promise<void>}
 */
export async function render() {
  const visit = currentVisit();
  pageContent().innerHTML = `<section class="panel">
  <div class="panel-header"><h3>Add Routing Rule</h3></div>
  <div class="form-grid">
    <label>Rule Name<input type="text" id="route-name" placeholder="code keyword route" /></label>
    <label>Priority<input type="number" id="route-priority" value="100" /></label>
    <label>Match Type<select id="route-match-type">${optionList(["keyword", "length", "fallback"])}</select></label>
    <label>Keyword<input type="text" id="route-keyword" placeholder="code" /></label>
    <label>Max Length<input type="number" id="route-max-length" value="1000000" /></label>
    <label>Provider<select id="route-provider">${optionList(PROVIDER_CHOICES)}</select></label>
    <label>Model<select id="route-model"><option value="">Loading models...</option></select></label>
  </div>
  <label class="checkbox-row"><input type="checkbox" id="route-enabled" checked />Enabled</label>
  <div class="actions"><button id="route-save">Save Rule</button></div>
  <div class="inline-result" id="route-save-result"${resultKey("route-save")}></div>
</section>
<section class="panel">
  <div class="panel-header"><h3>Evaluate Message</h3></div>
  <label class="field-block">Message<textarea id="route-evaluate-message" rows="4" placeholder="Write a test message to preview routing..."${resultKey("route-evaluate-message")}></textarea></label>
  <div class="actions"><button id="route-evaluate">Evaluate</button></div>
  <div class="response-box" id="route-evaluate-output"${resultKey("route-evaluate")}>No evaluation yet.</div>
</section>
<section class="panel">
  <div class="panel-header">
    <h3>Routing Rules</h3>
    <div class="panel-actions"><button id="routing-clear">Clear All</button><button id="routing-refresh">Refresh</button></div>
  </div>
  <div class="list" id="routing-page-list">Loading routing rules...</div>
  <div class="inline-result" id="routing-result"${resultKey("routing")}></div>
</section>`;
  // Save and Evaluate belong to this drawing; they are wired only once the
  // model choice is filled, so that a rule never goes out without a model.
  const saveButton = byId("route-save");
  const evaluateButton = byId("route-evaluate");
  onGuardedClick(byId("routing-refresh"), render);
  onGuardedClick(byId("routing-clear"), () => clearRoutingRules(visit));

  const providersOffered = offerProviders("route-provider", visit);
  let modelOptions;
  try {
    const models = await getModels();
    modelOptions = models.length ? models.map(modelOption).join("") : `<option value="">No models available</option>`;
  } catch {
    modelOptions = `<option value="">Could not load models</option>`;
  }
  if (!isShown(visit)) return;
  const modelSelect = byId("route-model");
  if (modelSelect) modelSelect.innerHTML = modelOptions;
  await providersOffered;
  if (!isShown(visit)) return;

  onGuardedClick(saveButton, () => saveRoutingRule(visit));
  onGuardedClick(evaluateButton, () => evaluateRouting(visit));

  /** @type {Rule[]} */
  let rules = [];
  const loaded = await loadIntoPanel(() => isShown(visit), failInto("routing-page-list", "Could not load routing rules"), async () => {
    rules = listField(await apiGet("/routing"), "rules");
  });
  // Drawing the rows is not part of the load: only the request's failure
  // is shown in place of the list.
  if (!loaded || !isShown(visit)) return;
  const list = byId("routing-page-list");
  if (!list) return;
  if (rules.length === 0) {
    list.textContent = "No routing rules configured.";
    return;
  }
  list.innerHTML = rules.map(ruleRow).join("");
  for (const toggle of list.querySelectorAll(".route-toggle")) {
    onGuardedClick(toggle, () => toggleRoutingRule(ruleOf(toggle), visit));
  }
  for (const remove of list.querySelectorAll(".route-delete")) {
    onGuardedClick(remove, () => deleteRoutingRule(ruleOf(remove), visit));
  }
}

/**
 * @param {Element} button
 * @returns {string} the name of the rule the button acts on
 */
function ruleOf(button) {
  return /** @type {string} */ (/** @type {HTMLElement} */ (button).dataset.rule);
}

/** @param {number} visit */
async function saveRoutingRule(visit) {
  const rule = {
    name: field("route-name").value.trim(),
    enabled: /** @type {HTMLInputElement} */ (field("route-enabled")).checked,
    priority: numberOr(field("route-priority"), 100),
    match_type: field("route-match-type").value,
    keyword: field("route-keyword").value.trim(),
    max_length: numberOr(field("route-max-length"), 1000000),
    provider: field("route-provider").value,
    model: field("route-model").value,
  };
  const result = element("route-save-result");
  if (!rule.name || !rule.model) {
    result.textContent = "Rule name and model are required.";
    return;
  }
  result.textContent = "Saving...";
  try {
    await apiPost("/routing", rule);
  } catch (error) {
    if (isShown(visit)) result.textContent = `Save failed: ${errorText(error)}`;
    return;
  }
  if (!isShown(visit)) return;
  result.textContent = "Rule saved.";
  await redraw(render, visit);
}

/** @param {number} visit */
async function evaluateRouting(visit) {
  const message = field("route-evaluate-message").value.trim();
  const output = element("route-evaluate-output");
  if (!message) {
    output.textContent = "Enter a message first.";
    return;
  }
  output.textContent = "Evaluating...";
  try {
    const answer = await apiPost("/routing/evaluate", { message });
    if (isShown(visit)) output.textContent = JSON.stringify(answer, null, 2);
  } catch (error) {
    if (isShown(visit)) output.textContent = `Evaluation failed: ${errorText(error)}`;
  }
}

// A failed toggle, delete or clear leaves the list as it was: the rows still
// show what the gateway holds, and the line under them says why.

/**
 * Runs a change of the rules, then draws the page anew; a failure is told
 * under the list and draws nothing.
 * @param {number} visit
 * @param {string} lead what failed, for the message
 * @param {() => Promise<unknown>} change
 */
async function changeRules(visit, lead, change) {
  try {
    await change();
  } catch (error) {
    if (isShown(visit)) setText("routing-result", `${lead} failed: ${errorText(error)}`);
    throw error;
  }
  if (!isShown(visit)) return;
  setText("routing-result", "");
  await redraw(render, visit);
}

/**
 * @param {string} ruleName
 * @param {number} visit
 */
async function toggleRoutingRule(ruleName, visit) {
  await changeRules(visit, "Toggle", () => apiPost(`${routingPath(ruleName)}/toggle`, {}));
}

/**
 * @param {string} ruleName
 * @param {number} visit
 */
async function deleteRoutingRule(ruleName, visit) {
  if (!confirm(`Delete routing rule "${ruleName}"?`)) return;
  await changeRules(visit, "Delete", () => apiDelete(routingPath(ruleName)));
}

/** @param {number} visit */
async function clearRoutingRules(visit) {
  if (!confirm("Clear all routing rules?")) return;
  await changeRules(visit, "Clear", () => apiDelete("/routing"));
}
