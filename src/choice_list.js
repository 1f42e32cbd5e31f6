// @ts-check
// The open list of a choice (a select). The engine draws its own list with
// the desktop's colours, whatever the page's theme; this one is part of the
// page and takes the theme's. The select stays the control: its value,
// its change events and its keyboard use without the list are the
// engine's.

const LIST_CLASS = "choice-list";
const ITEM_CLASS = "choice-item";
// Keys that open the engine's list of a focused choice.
const OPENING_KEYS = new Set([" ", "Enter", "F4"]);

/** @type {{ select: HTMLSelectElement, list: HTMLElement, active: number } | null} */
let open = null;

/**
 * @param {EventTarget | null} target
 * @returns {HTMLSelectElement | null} a one-line choice, the only kind with a list
 */
function choiceOf(target) {
  if (!(target instanceof HTMLSelectElement) || target.multiple || target.size > 1 || target.disabled) return null;
  return target;
}

/**
 * Shows the list of `select` under it, its chosen option marked.
 * @param {HTMLSelectElement} select
 */
function openList(select) {
  closeList();
  const list = document.createElement("div");
  list.className = LIST_CLASS;
  list.setAttribute("role", "listbox");
  for (const [index, option] of Array.from(select.options).entries()) {
    const item = document.createElement("div");
    item.className = ITEM_CLASS;
    item.setAttribute("role", "option");
    item.dataset.index = String(index);
    item.textContent = option.textContent;
    if (option.disabled) item.setAttribute("aria-disabled", "true");
    list.append(item);
  }
  list.style.font = getComputedStyle(select).font;
  const box = select.getBoundingClientRect();
  list.style.left = `${box.left}px`;
  list.style.minWidth = `${box.width}px`;
  // Below the choice, or above it when the window has no room below.
  const below = window.innerHeight - box.bottom;
  if (below < 160 && box.top > below) list.style.bottom = `${window.innerHeight - box.top}px`;
  else list.style.top = `${box.bottom}px`;
  list.style.maxHeight = `${Math.max(120, Math.max(below, box.top) - 16)}px`;
  list.addEventListener("mousedown", (event) => {
    // The choice keeps the focus; the item is taken on release.
    event.preventDefault();
  });
  list.addEventListener("click", (event) => {
    const item = /** @type {HTMLElement} */ (event.target).closest(`.${ITEM_CLASS}`);
    if (item instanceof HTMLElement && item.getAttribute("aria-disabled") !== "true") choose(Number(item.dataset.index));
  });
  list.addEventListener("mousemove", (event) => {
    const item = /** @type {HTMLElement} */ (event.target).closest(`.${ITEM_CLASS}`);
    if (item instanceof HTMLElement) mark(Number(item.dataset.index));
  });
  document.body.append(list);
  open = { select, list, active: -1 };
  mark(select.selectedIndex);
  select.focus();
}

/** Closes the open list, if there is one. */
function closeList() {
  if (!open) return;
  open.list.remove();
  open = null;
}

/**
 * Marks the item at `index` as the one Enter takes, and scrolls it into view.
 * @param {number} index
 */
function mark(index) {
  if (!open || index < 0 || index >= open.list.children.length) return;
  open.list.children[open.active]?.classList.remove("active");
  open.active = index;
  const item = open.list.children[index];
  item.classList.add("active");
  item.scrollIntoView({ block: "nearest" });
}

/**
 * Takes the option at `index` as the choice's value, as the engine's list
 * would: input and change go out only when the value changed.
 * @param {number} index
 */
function choose(index) {
  if (!open) return;
  const { select } = open;
  closeList();
  if (index < 0 || index === select.selectedIndex) return;
  select.selectedIndex = index;
  select.dispatchEvent(new Event("input", { bubbles: true }));
  select.dispatchEvent(new Event("change", { bubbles: true }));
}

/**
 * Moves the mark over the items that can be chosen.
 * @param {number} step
 */
function moveMark(step) {
  if (!open) return;
  const items = open.list.children;
  for (let index = open.active + step; index >= 0 && index < items.length; index += step) {
    if (items[index].getAttribute("aria-disabled") !== "true") return mark(index);
  }
}

/**
 * @param {KeyboardEvent} event
 */
function onKey(event) {
  if (open && event.target === open.select) {
    const keys = {
      ArrowDown: () => moveMark(1),
      ArrowUp: () => moveMark(-1),
      Enter: () => choose(open?.active ?? -1),
      " ": () => choose(open?.active ?? -1),
      Escape: closeList,
      Tab: closeList,
    };
    const act = keys[/** @type {keyof typeof keys} */ (event.key)];
    if (!act) return;
    if (event.key !== "Tab") event.preventDefault();
    act();
    return;
  }
  const select = choiceOf(event.target);
  if (select && (OPENING_KEYS.has(event.key) || (event.altKey && (event.key === "ArrowDown" || event.key === "ArrowUp")))) {
    event.preventDefault();
    openList(select);
  }
}

/** Puts the page's own list in place of the engine's, for every choice. */
export function useThemedChoiceLists() {
  document.addEventListener(
    "mousedown",
    (event) => {
      if (open && open.list.contains(/** @type {Node} */ (event.target))) return;
      const select = choiceOf(event.target);
      if (event.button !== 0 || !select) {
        closeList();
        return;
      }
      // Without the engine's own list, which this one replaces.
      event.preventDefault();
      if (open?.select === select) closeList();
      else openList(select);
    },
    true,
  );
  document.addEventListener("keydown", onKey, true);
  // The list is placed for where the choice was.
  window.addEventListener("resize", closeList);
  document.addEventListener(
    "scroll",
    (event) => {
      if (open && !open.list.contains(/** @type {Node} */ (event.target))) closeList();
    },
    true,
  );
  document.addEventListener("focusout", (event) => {
    if (open && event.target === open.select) closeList();
  });
}
