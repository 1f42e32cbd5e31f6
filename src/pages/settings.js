// @ts-check
// Settings: where the gateway listens, where the panel connects and with
// which key, the panel's theme and a status snapshot.

import { adoptBaseUrl, apiGet, apiPost, currentApiBase, DEFAULT_API_BASE, hasAccessKey, useAccessKey } from "../api.js";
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
const SAVED_TEXT = "Saved. Restart backend with Arvex for host/port changes to take effect. Use host 0.0.0.0 for LAN access.";
const LOOPBACK_HOSTS = ["localhost", "127.0.0.1", "::1", "[::1]"];

/**
 * @param {unknown} host
 * @returns {boolean}
 */
function isLoopback(host) {
  return typeof host === "string" && (LOOPBACK_HOSTS.includes(host) || host.startsWith("127."));
}

/**
 * The address the panel is to connect to, from what was typed: an http or
 * https URL, without a trailing slash; null when it is none.
 * @param {string} text
 * @returns {string | null}
 */
export function connectAddress(text) {
  let url;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  if ((url.protocol !== "http:" && url.protocol !== "https:") || url.search || url.hash || url.username) return null;
  return `${url.origin}${url.pathname.replace(/\/+$/, "")}`;
}

/** @returns {string} what the key line says: only whether one is set */
function accessKeyState() {
  return hasAccessKey() ? "Access key: set" : "Access key: none";
}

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
  <div class="api-block">
    <div class="row-title">Panel Connection</div>
    <div class="form-grid">
      <label>Connect to<input type="text" id="api-connect-to" value="${escapeHtml(currentApiBase())}" placeholder="${DEFAULT_API_BASE}" /></label>
      <label>Access key<input type="password" id="api-access-key" autocomplete="off" placeholder="Only for a gateway on another machine" /></label>
    </div>
    <div class="row-sub" id="api-access-key-state">${accessKeyState()}</div>
    <div class="actions"><button id="api-connect-save">Connect</button><button id="api-access-key-forget">Forget Access Key</button></div>
    <div class="inline-result" id="api-connect-result"></div>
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
  onGuardedClick(byId("api-connect-save"), () => connect(visit));
  element("api-access-key-forget").addEventListener("click", () => {
    useAccessKey("");
    setText("api-access-key-state", accessKeyState());
    setText("api-connect-result", "Access key forgotten.");
  });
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
 * Fills the fields with where the gateway listens. The panel's own address
 * is not taken from the answer: a stored address the gateway does not
 * listen on yet, or its name for itself, would lose a gateway that answers
 * here; "Connect to" alone changes it.
 * @param {number} visit
 * @returns {Promise<boolean>} whether the gateway answered
 */
async function loadApiSettings(visit) {
  let settings;
  try {
    settings = await apiGet("/api-settings");
    if (isShown(visit)) {
      const host = /** @type {HTMLInputElement | null} */ (byId("api-host"));
      const port = /** @type {HTMLInputElement | null} */ (byId("api-port"));
      if (host) host.value = settings.host || "localhost";
      if (port) port.value = settings.port || 8000;
      setText("api-base-preview", currentApiBase());
    }
  } catch (error) {
    if (isShown(visit)) setText("api-settings-result", `Could not load API settings: ${errorText(error)}`);
    return false;
  }
  let lanLine;
  try {
    const network = await apiGet("/network-info");
    lanLine = lanText(network, settings.listening?.host);
  } catch {
    lanLine = "LAN URL: unavailable";
  }
  if (isShown(visit)) setText("api-lan-preview", lanLine);
  return true;
}

/**
 * @param {any} network the /network-info answer
 * @param {unknown} listeningHost where the gateway listens now
 * @returns {string}
 */
export function lanText(network, listeningHost) {
  if (network.reachable_from_lan === false) {
    const where = isLoopback(listeningHost) || listeningHost === undefined ? "loopback" : String(listeningHost);
    return `LAN URL: not reachable from the LAN (listening on ${where})`;
  }
  return `LAN URL: ${network.lan_url}`;
}

/** @param {number} visit */
async function loadSettingsStatus(visit) {
  const shown = () => isShown(visit);
  await loadIntoPanel(shown, failInto("settings-status", "Could not load status"), async () => {
    const status = await apiGet("/status");
    if (shown()) setText("settings-status", JSON.stringify(status, null, 2));
  });
}

/**
 * Saves where the gateway is to listen from its next start. The panel
 * stays connected where it is, and says so when that differs.
 * @param {number} visit
 */
async function saveApiSettings(visit) {
  const host = field("api-host").value.trim() || "localhost";
  const port = numberOr(field("api-port"), 8000);
  const baseUrl = `http://${host}:${port}`;
  setText("api-settings-result", "Saving...");
  let answer;
  try {
    answer = await apiPost("/api-settings", { host, port });
  } catch (error) {
    if (isShown(visit)) setText("api-settings-result", `Save failed: ${errorText(error)}`);
    return;
  }
  if (!isShown(visit)) return;
  const said = typeof answer?.message === "string" && answer.message ? answer.message : SAVED_TEXT;
  const current = currentApiBase();
  setText(
    "api-settings-result",
    baseUrl === current ? said : `${said} The panel still connects to ${current}; set Connect to ${baseUrl} once the gateway listens there.`,
  );
}

/**
 * Points the panel at the typed address, and takes a typed key; both hold
 * whether or not a gateway answers there. Then loads the page from there.
 * @param {number} visit
 */
async function connect(visit) {
  const typed = field("api-connect-to").value;
  const address = connectAddress(typed);
  if (!address) {
    setText("api-connect-result", `Connect to must be an http or https address such as ${DEFAULT_API_BASE}, not "${typed.trim()}".`);
    return;
  }
  adoptBaseUrl(address);
  const keyField = field("api-access-key");
  const key = keyField.value.trim();
  // The key never stays in the page: the field empties and the line only
  // says that one is set.
  keyField.value = "";
  if (key) useAccessKey(key);
  field("api-connect-to").value = address;
  setText("api-access-key-state", accessKeyState());
  setText("api-base-preview", address);
  setText("api-connect-result", `Connecting to ${address}...`);
  setText("api-settings-result", "");
  const answered = await loadApiSettings(visit);
  if (isShown(visit)) {
    setText("api-connect-result", answered ? `Connected to ${address}.` : `Saved, but no gateway answers at ${address} yet.`);
  }
  await loadSettingsStatus(visit);
}
