// @ts-check
// The frame: the router behind the sidebar, the state kept from the last run
// (the gateway's address and the theme), and the dashboard's own refresh.

import { API_BASE_KEY, DEFAULT_API_BASE, restoreAccessKey, useApiBase } from "./api.js";
import { useThemedChoiceLists } from "./choice_list.js";
import { leavePage, pageContent } from "./page.js";
import * as api from "./pages/api.js";
import * as chat from "./pages/chat.js";
import * as dashboard from "./pages/dashboard.js";
import * as history from "./pages/history.js";
import * as keys from "./pages/keys.js";
import * as logs from "./pages/logs.js";
import * as models from "./pages/models.js";
import * as providers from "./pages/providers.js";
import * as routing from "./pages/routing.js";
import * as settings from "./pages/settings.js";
import * as usage from "./pages/usage.js";

const REFRESH_PERIOD_MS = 30000;

/** @type {Record<string, import("./page.js").Page>} */
const PAGES = { dashboard, usage, providers, models, routing, api, keys, chat, logs, history, settings };

useApiBase(localStorage.getItem(API_BASE_KEY) || DEFAULT_API_BASE);
restoreAccessKey();

const pageTitle = /** @type {HTMLElement} */ (document.getElementById("page-title"));
const pageSubtitle = /** @type {HTMLElement} */ (document.getElementById("page-subtitle"));
const navItems = /** @type {HTMLElement[]} */ (Array.from(document.querySelectorAll(".nav-item")));
// Stands in for the sidebar in a narrow window, offering the same pages.
const pageMenu = /** @type {HTMLSelectElement} */ (document.getElementById("page-menu"));

/** @type {string | undefined} */
let currentPage = "dashboard";

/**
 * Shows the page of the sidebar key `page`; a key without a page gets a
 * placeholder.
 * @param {string | undefined} page
 */
function setPage(page) {
  if (page !== currentPage) leavePage();
  currentPage = page;
  for (const item of navItems) {
    item.classList.toggle("active", item.dataset.page === page);
  }
  pageMenu.value = page ?? "";
  const entry = page !== undefined && Object.hasOwn(PAGES, page) ? PAGES[page] : null;
  if (entry) {
    pageTitle.textContent = entry.title;
    pageSubtitle.textContent = entry.subtitle;
    entry.render();
    return;
  }
  const key = String(page);
  pageTitle.textContent = key.charAt(0).toUpperCase() + key.slice(1);
  pageSubtitle.textContent = "Not implemented yet";
  pageContent().innerHTML = `<section class="panel"><div class="panel-header"><h3>Coming Soon</h3></div><div class="list">This page is not wired yet.</div></section>`;
}

for (const item of navItems) {
  item.addEventListener("click", () => setPage(item.dataset.page));
  pageMenu.add(new Option(/** @type {string} */ (item.textContent), item.dataset.page));
}
pageMenu.addEventListener("change", () => setPage(pageMenu.value));
settings.applyTheme(settings.getTheme());
useThemedChoiceLists();
setPage("dashboard");
setInterval(() => {
  if (currentPage === "dashboard") dashboard.render();
}, REFRESH_PERIOD_MS);
