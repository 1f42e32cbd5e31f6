// @ts-check
// Markup for the pages: escaping, rows, badges and options. Whatever the
// gateway sends passes escapeHtml before it becomes markup; these helpers
// escape what they are given as text and take markup only where named so.

/** Between the parts of a row's sub-line. */
export const SEP = " \u00b7 ";

const MARKUP_CHARACTER = /[&<>"]/;

/**
 * The text made safe inside an element and inside a double-quoted
 * attribute; null and undefined give "".
 * @param {unknown} value
 * @returns {string}
 */
export function escapeHtml(value) {
  if (value === null || value === undefined) return "";
  const text = String(value);
  // Most texts have nothing to escape: one scan instead of four.
  if (!MARKUP_CHARACTER.test(text)) return text;
  return text
    .replaceAll("&", "&amp;")
    .replaceAll("<", "&lt;")
    .replaceAll(">", "&gt;")
    .replaceAll('"', "&quot;");
}

/**
 * The badge class of a status: lower case with "-" for "_"; "unknown" when
 * there is none.
 * @param {unknown} status
 * @returns {string}
 */
export function badgeClass(status) {
  if (!status) return "unknown";
  return String(status).toLowerCase().replaceAll("_", "-");
}

/**
 * A badge showing `text`, with `kind` as its second class when given.
 * @param {unknown} text
 * @param {unknown} [kind]
 * @returns {string}
 */
export function badge(text, kind) {
  const classes = kind === undefined ? "badge" : `badge ${escapeHtml(kind)}`;
  return `<span class="${classes}">${escapeHtml(text)}</span>`;
}

/**
 * A status badge: the status as its text and its badge class.
 * @param {unknown} status
 * @returns {string}
 */
export function statusBadge(status) {
  return badge(status, badgeClass(status));
}

/**
 * A list row: title and sub-line, and `right` beside them. All three are
 * markup.
 * @param {string} title
 * @param {string} sub
 * @param {string} right
 * @param {string} [mark] attributes for the row's own tag, with their leading space
 * @returns {string}
 */
export function row(title, sub, right, mark = "") {
  return `<div class="row"${mark}><div><div class="row-title">${title}</div><div class="row-sub">${sub}</div></div>${right}</div>`;
}

/**
 * Options whose value and text are the same.
 * @param {readonly string[]} values
 * @returns {string}
 */
export function optionList(values) {
  return values.map((value) => `<option value="${escapeHtml(value)}">${escapeHtml(value)}</option>`).join("");
}

/**
 * @typedef {object} Model A model of the gateway's registry.
 * @property {string} [name]
 * @property {string} [provider]
 * @property {number | null} [size] in bytes
 * @property {string} [modified_at]
 */

/**
 * A model as the gateway takes it: "provider/model", so that the provider
 * that listed it answers even where another lists the same name. A model
 * without a provider goes by its name alone.
 * @param {Model} model
 * @returns {string}
 */
export function qualifiedModelName(model) {
  const name = model.name ?? "";
  return model.provider ? `${model.provider}/${name}` : name;
}

/**
 * The option choosing a model: its qualified name as the value, and its
 * name with the provider in the text.
 * @param {Model} model
 * @returns {string}
 */
export function modelOption(model) {
  return `<option value="${escapeHtml(qualifiedModelName(model))}">${escapeHtml(model.name)} (${escapeHtml(model.provider)})</option>`;
}
