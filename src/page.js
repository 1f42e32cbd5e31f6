// @ts-check
// What the pages share: the visit counter, latest-only loads, guarded
// buttons, element look-ups, and the one shape of a load into a panel.

import { showBackend } from "./api.js";

const COOLDOWN_MS = 500;

/**
 * @typedef {object} Page What a page module exports.
 * @property {string} title
 * @property {string} subtitle
 * @property {() => Promise<void>} render draws the page and loads its data
 */

// Counts changes of the shown page. A render remembers the value it started
// under; once it differs, the page was left and the render's late answers
// are dropped. Re-renders of the page still shown share the value, so among
// them the answer that arrives last wins.
let pageVisit = 0;

/** Marks the shown page as left: answers to its loads are dropped. */
export function leavePage() {
  pageVisit += 1;
}

/** @returns {number} the visit a render starts under */
export function currentVisit() {
  return pageVisit;
}

/**
 * @param {number} visit
 * @returns {boolean} whether the page of that visit is still shown
 */
export function isShown(visit) {
  return visit === pageVisit;
}

/**
 * Gives each load a check that stays true only until a newer load starts.
 * @returns {() => () => boolean}
 */
export function latestOnly() {
  let newest = 0;
  return () => {
    const mine = ++newest;
    return () => mine === newest;
  };
}

/** @returns {HTMLElement} the section the pages draw into */
export function pageContent() {
  return element("page-content");
}

/**
 * @param {string} id
 * @returns {HTMLElement | null}
 */
export function byId(id) {
  return document.getElementById(id);
}

/**
 * An element the page's own markup has just drawn.
 * @param {string} id
 * @returns {HTMLElement}
 */
export function element(id) {
  return /** @type {HTMLElement} */ (document.getElementById(id));
}

/** @typedef {HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement} Field */

/**
 * A form field the page's own markup has just drawn.
 * @param {string} id
 * @returns {Field}
 */
export function field(id) {
  return /** @type {Field} */ (document.getElementById(id));
}

/**
 * Writes the text of the element `id`, if the page still has it.
 * @param {string} id
 * @param {unknown} value
 */
export function setText(id, value) {
  const found = byId(id);
  if (found) found.textContent = /** @type {string} */ (value);
}

/**
 * A number field holds "" when its text is not a valid number.
 * @param {Field} input
 * @param {number} fallback
 * @returns {number}
 */
export function numberOr(input, fallback) {
  return input.value === "" ? fallback : Number(input.value);
}

/**
 * @param {unknown} error
 * @returns {string}
 */
export function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

/**
 * @param {string} value
 * @returns {Promise<boolean>} whether the clipboard took it
 */
export async function copyToClipboard(value) {
  try {
    await navigator.clipboard.writeText(value);
    return true;
  } catch {
    return false;
  }
}

/**
 * Runs `action` with the button disabled, and enables it again `cooldown`
 * after the action ends, so that a double click sends one request.
 * @param {HTMLButtonElement | null} target
 * @param {() => unknown} action
 * @param {number} [cooldown]
 */
export async function guardedButton(target, action, cooldown = COOLDOWN_MS) {
  if (!target || target.disabled) return;
  target.disabled = true;
  try {
    await action();
  } finally {
    setTimeout(() => {
      target.disabled = false;
    }, cooldown);
  }
}

/**
 * Guards the button's clicks. Handlers never wait for the guard: a failing
 * action has already shown whatever it could, so its rejection is dropped
 * here.
 * @param {Element | null} target a button, when the page has it
 * @param {() => unknown} action
 */
export function onGuardedClick(target, action) {
  if (!target) return;
  const guarded = /** @type {HTMLButtonElement} */ (target);
  guarded.addEventListener("click", () => {
    guardedButton(guarded, action, COOLDOWN_MS).catch(() => {});
  });
}

/**
 * The shape of a page's load into its panel: `work` fetches and fills. Any
 * failure in it means the gateway could not be used: the pill turns
 * offline, and while the load is still `current` its message goes to
 * `fail`.
 * @param {() => boolean} current
 * @param {(message: string) => void} fail
 * @param {() => Promise<void>} work
 * @returns {Promise<boolean>} whether the work ended without a failure
 */
export async function loadIntoPanel(current, fail, work) {
  try {
    await work();
    return true;
  } catch (error) {
    showBackend("offline");
    if (current()) fail(errorText(error));
    return false;
  }
}

/**
 * A failure shown as "<lead>: <message>" in the element `id`.
 * @param {string} id
 * @param {string} lead
 * @returns {(message: string) => void}
 */
export function failInto(id, lead) {
  return (message) => setText(id, `${lead}: ${message}`);
}
