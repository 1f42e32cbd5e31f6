// @ts-check
// What the pages share: the visit counter, latest-only loads, guarded
// buttons, element look-ups, the one shape of a load into a panel, and the
// gradual rendering of long lists.

import { AUTO, getProviderNames, showFailure } from "./api.js";
import { escapeHtml, optionList } from "./html.js";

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
 * The shape of a page's load into its panel: `work` fetches and fills. A
 * failure turns the pill offline unless the gateway answered it in its own
 * words, and while the load is still `current` its message goes to `fail`.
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
    showFailure(error);
    if (current()) fail(errorText(error));
    return false;
  }
}

// Result lines and boxes carry data-result-key, unique on their page. A
// page that draws itself anew after an action shows them again in the new
// markup, so that what the action said is not wiped by the redraw it asked
// for; a field with the attribute keeps its value too.
const RESULT_KEY = "data-result-key";

/**
 * @param {string} key
 * @returns {string} the attribute marking an element as a kept result
 */
export function resultKey(key) {
  return ` ${RESULT_KEY}="${escapeHtml(key)}"`;
}

/**
 * Draws the page anew with `render`, then shows the kept results again
 * and returns to the scroll position it had. The content keeps its height
 * while the new drawing loads, so that the position is not lost to the
 * short loading text meanwhile.
 * @param {() => Promise<void>} render
 * @param {number} visit the visit the redraw belongs to
 */
export async function redraw(render, visit) {
  const content = pageContent();
  /** @type {Map<string, string>} */
  const kept = new Map();
  for (const marked of content.querySelectorAll(`[${RESULT_KEY}]`)) {
    const key = /** @type {string} */ (marked.getAttribute(RESULT_KEY));
    kept.set(key, isField(marked) ? marked.value : /** @type {string} */ (marked.textContent));
  }
  const scroll = window.scrollY;
  content.style.minHeight = `${content.offsetHeight}px`;
  try {
    await render();
  } finally {
    if (isShown(visit)) {
      for (const marked of content.querySelectorAll(`[${RESULT_KEY}]`)) {
        const text = kept.get(/** @type {string} */ (marked.getAttribute(RESULT_KEY)));
        if (text === undefined) continue;
        if (isField(marked)) marked.value = text;
        else marked.textContent = text;
      }
      window.scrollTo(0, scroll);
    }
    content.style.minHeight = "";
  }
}

/**
 * @param {Element} node
 * @returns {node is HTMLInputElement | HTMLTextAreaElement}
 */
function isField(node) {
  return node instanceof HTMLInputElement || node instanceof HTMLTextAreaElement;
}

/**
 * Offers "auto" and every configured provider, custom ones included, in
 * the choice `id`, keeping what was chosen when it is still offered. The
 * choice keeps the options it was drawn with when the list cannot be had.
 * @param {string} id
 * @param {number} visit
 */
export async function offerProviders(id, visit) {
  let names;
  try {
    names = await getProviderNames();
  } catch {
    return;
  }
  const select = /** @type {HTMLSelectElement | null} */ (byId(id));
  if (!select || !isShown(visit)) return;
  const chosen = select.value;
  const offered = [AUTO, ...names.filter((name) => name !== AUTO)];
  select.innerHTML = optionList(offered);
  select.value = offered.includes(chosen) ? chosen : AUTO;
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

// Long lists go into the document whole, but the engine renders them a part
// at a time: children past the rendered ones carry data-pending, which the
// stylesheet makes display: none, until a later frame reaches them. Styling
// and laying out a screenful fits in a frame; thousands of rows do not, and
// content-visibility spares only their layout, not their styles and render
// objects, which cost the most here. Rows are marked one by one so that a
// frame restyles only the rows it renders: a rule that moved instead would
// restyle the whole document every frame.

const PENDING = "data-pending";
/** The pending mark as attributes of a row's own tag. */
export const PENDING_MARK = ` ${PENDING}`;
// A frame's part doubles while it takes less than this. Laying out a long
// list costs time for every row already rendered, so parts that stayed
// small would leave most of each frame to that.
const REVEAL_GROW_MS = 32;

/**
 * @typedef {object} Reveal A list being rendered gradually.
 * @property {number} next the first child still pending
 * @property {number} step how many children the next frame renders
 */

/** @type {Map<HTMLElement, Reveal>} */
const revealing = new Map();
let revealScheduled = false;
// Of the window's height, what the lists filled in this task have not yet
// covered: lists are filled in document order, and one further down gets
// only what the ones above leave of a screenful.
/** @type {number | null} */
let screenLeft = null;

/**
 * How many children of a list filled now a screenful shows, sharing the
 * screen with the lists filled before it in this task.
 * @param {number} rowHeight the least height of a child in px
 * @param {number} count the list's children
 * @returns {number}
 */
function claimScreen(rowHeight, count) {
  if (screenLeft === null) {
    screenLeft = window.innerHeight;
    queueMicrotask(() => {
      screenLeft = null;
    });
  }
  const first = Math.min(Math.ceil(screenLeft / rowHeight), count);
  screenLeft = Math.max(0, screenLeft - first * rowHeight);
  return first;
}

/**
 * Renders the children of `list` past the first ones over the next frames.
 * @param {HTMLElement} list
 * @param {number} first how many children are rendered now
 * @param {number} rowHeight the least height of a child in px
 */
function reveal(list, first, rowHeight) {
  if (first >= list.childElementCount) {
    revealing.delete(list);
    return;
  }
  // A screenful, and at least one: a window without height has none.
  revealing.set(list, { next: first, step: Math.max(1, Math.ceil(window.innerHeight / rowHeight)) });
  if (!revealScheduled) {
    revealScheduled = true;
    requestAnimationFrame(revealStep);
  }
}

/**
 * Makes `rows` the children of `list`, in their order, and renders them
 * gradually: what a screenful can show now, more in each following frame
 * until all are rendered. Rows already in the list stay where they are, as
 * rendered as they were: taking a rendered row out of the document tears
 * its rendering down, and putting it back builds it anew, so only the rows
 * that leave or arrive are moved. Rows that arrive past the first
 * screenful come in marked, which costs nothing while they are outside the
 * document.
 * @param {HTMLElement} list
 * @param {Element[]} rows
 * @param {number} rowHeight the least height of a row in px, to size the screenful
 */
export function placeGradually(list, rows, rowHeight) {
  const first = claimScreen(rowHeight, rows.length);
  const staying = new Set(rows);
  for (let child = list.firstChild; child; ) {
    const next = child.nextSibling;
    if (!staying.has(/** @type {Element} */ (child))) child.remove();
    child = next;
  }
  // What is left is in the list's old order; rows that arrive go in
  // before the next one that stayed, a run of them at once.
  let at = list.firstElementChild;
  const arriving = document.createDocumentFragment();
  for (let i = 0; i < rows.length; i++) {
    const row = rows[i];
    if (row === at) {
      if (arriving.firstChild) list.insertBefore(arriving, at);
      at = at.nextElementSibling;
      // A row that stays within the first screenful is rendered now.
      if (i < first && row.hasAttribute(PENDING)) row.removeAttribute(PENDING);
      continue;
    }
    row.toggleAttribute(PENDING, i >= first);
    arriving.append(row);
  }
  if (arriving.firstChild) list.insertBefore(arriving, at);
  reveal(list, first, rowHeight);
}

/**
 * Fills `list` with rows and renders them gradually, as placeGradually
 * does. The mark goes into the markup, which the parser sets for less than
 * setting it on each row after.
 * @param {HTMLElement} list
 * @param {string[]} rows the markup of one element each
 * @param {number} rowHeight the least height of a row in px, to size the screenful
 */
export function fillGradually(list, rows, rowHeight) {
  fillRowsGradually(list, rows, (row, mark) => (mark ? markPending(row) : row), rowHeight);
}

/**
 * Fills `list` with a row for each item, as fillGradually does, building
 * the markup in one pass: no array of rows, and no copy of a row to mark it.
 * @template T
 * @param {HTMLElement} list
 * @param {readonly T[]} items
 * @param {(item: T, mark: string) => string} rowOf the markup of one element,
 *   with `mark` (PENDING_MARK or "") inside its own tag
 * @param {number} rowHeight the least height of a row in px, to size the screenful
 */
export function fillRowsGradually(list, items, rowOf, rowHeight) {
  const first = claimScreen(rowHeight, items.length);
  // Appending leaves the pieces joined by reference until the parser reads
  // them: no copy of the whole markup before that one.
  let markup = "";
  for (let i = 0; i < items.length; i++) markup += rowOf(items[i], i < first ? "" : PENDING_MARK);
  list.innerHTML = markup;
  reveal(list, first, rowHeight);
}

/**
 * @param {string} row the markup of one element
 * @returns {string} the same with the pending mark on that element
 */
export function markPending(row) {
  const end = row.indexOf(">");
  return `${row.slice(0, end)} ${PENDING}${row.slice(end)}`;
}

/** One frame's part: the next children of each list. */
function revealStep() {
  revealScheduled = false;
  for (const [list, reveal] of revealing) {
    if (!list.isConnected) {
      revealing.delete(list);
      continue;
    }
    const children = list.children;
    const start = performance.now();
    const end = Math.min(reveal.next + reveal.step, children.length);
    for (let i = reveal.next; i < end; i++) children[i].removeAttribute(PENDING);
    // Style and lay them out now rather than later in the frame, to time them.
    list.getBoundingClientRect();
    if (performance.now() - start < REVEAL_GROW_MS) reveal.step *= 2;
    reveal.next = end;
    if (end >= children.length) revealing.delete(list);
  }
  if (revealing.size > 0) {
    revealScheduled = true;
    requestAnimationFrame(revealStep);
  }
}
