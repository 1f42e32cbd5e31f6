// @ts-check
// Settings: the gateway's address, the panel's theme and a status snapshot.

import { adoptBaseUrl, apiGet, apiPost, currentApiBase } from "../api.js";
import { badge, escapeHtml, row } from "../html.js";
import {
  byId,
  copyToClipboard,
  currentVisit,
  element,
  errorText,
  failInto,
  field,
  isShown,
  loadIntoPanel,
  numberOr,
  onGuardedClick,
  pageContent,
  setText,
} from "../page.js";

export const title = "Settings";
export const subtitle = "Application configuration";

const THEME_KEY = "qz_arvex_theme";

/**
 * Puts the theme's class on the body and keeps the choice; any other name
 * gives the dark base.
 * @param {string} theme
 */
export function applyTheme(theme) {
  document.body.classList.remove("theme-light", "theme-qz");
  if (theme === "light") document.body.classList.add("theme-light");
  else if (theme === "qz") document.body.classList.add("theme-qz");
  localStorage.setItem(THEME_KEY, theme);
}

/** @returns {string} the chosen theme, "mono" before any choice */
export function getTheme() {
  return localStorage.getItem(THEME_KEY) || "mono";
}

/**
 * @param {string} theme
 * @param {string} label
 * @param {string} current
 * @returns {string}
 */
function themeButton(theme, label, current) {
  return `<button class="theme-button${theme === current ? " active" : ""}" data-theme="${theme}">${label}</button>`;
}

/**
 * Draws the page, then loads the gateway's address and status in turn.
 * @returns {Promise<void>}
 */
export async function render() {
  const visit = currentVisit();
  const theme = getTheme();
  pageContent().innerHTML = `<section class="panel">
  <div class="panel-header"><h3>API Settings</h3><button id="settings-refresh">Refresh</button></div>
  <div class="form-grid">
    <label>API Host<input type="text" id="api-host" value="localhost" /></label>
    <label>API Port<input type="number" id="api-port" value="8000" min="1" max="65535" /></label>
  </div>
  <div class="api-block">
    <div class="row-title">Current Base URL</div>
    <div class="row-sub" id="api-base-preview">${escapeHtml(currentApiBase())}</div>
    <div class="row-sub" id="api-lan-preview">LAN URL: checking...</div>
    <div class="actions"><button id="api-settings-save">Save API Settings</button><button id="api-base-copy">Copy Base URL</button></div>
    <div class="inline-result" id="api-settings-result"></div>
  </div>
</section>
<section class="panel">
  <div class="panel-header"><h3>Appearance</h3></div>
  <div class="list">
    ${row("Theme", "Choose interface mode", `<div class="theme-buttons">${themeButton("mono", "Monochrome", theme)}${themeButton("light", "Light", theme)}${themeButton("qz", "QZ Mode", theme)}</div>`)}
    ${row("QZ Accent", "#59246b", badge("accent"))}
    ${row("Storage", "Provider configuration stored in configs/providers.json", badge("local"))}
  </div>
</section>
<section class="panel">
  <div class="panel-header"><h3>System Snapshot</h3></div>
  <div class="response-box" id="settings-status">Loading status...</div>
</section>`;
  for (const themeChoice of pageContent().querySelectorAll(".theme-button")) {
    themeChoice.addEventListener("click", () => {
      applyTheme(/** @type {string} */ (/** @type {HTMLElement} */ (themeChoice).dataset.theme));
      render();
    });
  }
  onGuardedClick(byId("api-settings-save"), () => saveApiSettings(visit));
  element("api-base-copy").addEventListener("click", async () => {
    const copied = await copyToClipboard(/** @type {string} */ (element("api-base-preview").textContent));
    setText("api-settings-result", copied ? "Base URL copied." : "Copy failed.");
  });
  onGuardedClick(byId("settings-refresh"), async () => {
    await loadApiSettings(visit);
    await loadSettingsStatus(visit);
  });
  await loadApiSettings(visit);
  await loadSettingsStatus(visit);
}

/**
 * Every successful load adopts the gateway's address, even one that arrives
 * after the page was left; only the page's own fields wait on it being shown.
 * @param {number} visit
 */
async function loadApiSettings(visit) {
  let baseUrl;
  try {
    const settings = await apiGet("/api-settings");
    baseUrl = settings.base_url || currentApiBase();
    if (isShown(visit)) {
      const host = /** @type {HTMLInputElement | null} */ (byId("api-host"));
      const port = /** @type {HTMLInputElement | null} */ (byId("api-port"));
      if (host) host.value = settings.host || "localhost";
      if (port) port.value = settings.port || 8000;
      setText("api-base-preview", baseUrl);
    }
  } catch (error) {
    if (isShown(visit)) setText("api-settings-result", `Could not load API settings: ${errorText(error)}`);
    return;
  }
  let lanLine;
  try {
    const network = await apiGet("/network-info");
    lanLine = `LAN URL: ${network.lan_url}`;
  } catch {
    lanLine = "LAN URL: unavailable";
  }
  if (isShown(visit)) setText("api-lan-preview", lanLine);
  adoptBaseUrl(baseUrl);
}

/** @param {number} visit */
async function loadSettingsStatus(visit) {
  const shown = () => isShown(visit);
  await loadIntoPanel(shown, failInto("settings-status", "Could not load status"), async () => {
    const status = await apiGet("/status");
    if (shown()) setText("settings-status", JSON.stringify(status, null, 2));
  });
}

/** @param {number} visit */
async function saveApiSettings(visit) {
  const host = field("api-host").value.trim() || "localhost";
  const port = numberOr(field("api-port"), 8000);
  const baseUrl = `http://${host}:${port}`;
  setText("api-settings-result", "Saving...");
  try {
    await apiPost("/api-settings", { host, port });
  } catch (error) {
    if (isShown(visit)) setText("api-settings-result", `Save failed: ${errorText(error)}`);
    return;
  }
  // The gateway has stored the new address, so the panel follows it even if
  // the page was left meanwhile.
  adoptBaseUrl(baseUrl);
  if (!isShown(visit)) return;
  setText("api-base-preview", baseUrl);
  setText(
    "api-settings-result",
    "Saved. Restart backend with Arvex for host/port changes to take effect. Use host 0.0.0.0 for LAN access.",
  );
}
