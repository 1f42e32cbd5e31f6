// @ts-check
// The gateway: its address, the requests to it, and the backend pill, which
// nothing else writes.

export const API_BASE_KEY = "qz_arvex_api_base";
export const DEFAULT_API_BASE = "http://localhost:8000";
// A gateway on another machine asks for a key. It is kept for the next
// start like the address, and no page ever reads it back: pages learn only
// whether one is set.
export const ACCESS_KEY_KEY = "qz_arvex_access_key";

/** The provider choice that lets the gateway route. */
export const AUTO = "auto";

let apiBase = DEFAULT_API_BASE;
let accessKey = "";

/** @returns {string} the address requests go to */
export function currentApiBase() {
  return apiBase;
}

/**
 * Sends the next requests to `baseUrl`.
 * @param {string} baseUrl
 */
export function useApiBase(baseUrl) {
  apiBase = baseUrl;
}

/**
 * Stores `baseUrl` for the next start too, and sends the next requests there.
 * @param {string} baseUrl
 */
export function adoptBaseUrl(baseUrl) {
  localStorage.setItem(API_BASE_KEY, baseUrl);
  apiBase = baseUrl;
}

/**
 * Sends `key` with every request from now on, and keeps it for the next
 * start; "" forgets it.
 * @param {string} key
 */
export function useAccessKey(key) {
  accessKey = key;
  if (key) localStorage.setItem(ACCESS_KEY_KEY, key);
  else localStorage.removeItem(ACCESS_KEY_KEY);
}

/** Takes up the key kept from the last run. */
export function restoreAccessKey() {
  accessKey = localStorage.getItem(ACCESS_KEY_KEY) || "";
}

/** @returns {boolean} whether requests carry an access key */
export function hasAccessKey() {
  return accessKey !== "";
}

/** @typedef {"checking" | "online" | "offline"} BackendState */

const PILL_TEXT = { checking: "Backend: Checking", online: "Backend: Online", offline: "Backend: Offline" };

/**
 * Shows the backend's state in the pill. Checking keeps the colour of the
 * last answer: it only says that a new one is awaited.
 * @param {BackendState} state
 */
export function showBackend(state) {
  const pill = /** @type {HTMLElement} */ (document.getElementById("backend-status"));
  pill.textContent = PILL_TEXT[state];
  if (state === "checking") return;
  pill.classList.remove(state === "online" ? "offline" : "online");
  pill.classList.add(state);
}

/**
 * A request the gateway answered with a status outside 2xx. `detail` holds
 * the gateway's own words when its body gave them, and the message then
 * reads "HTTP 429: <detail>"; otherwise it is "HTTP 429" alone.
 */
export class GatewayError extends Error {
  /**
   * @param {number} status
   * @param {string} detail
   */
  constructor(status, detail) {
    super(detail ? `HTTP ${status}: ${detail}` : `HTTP ${status}`);
    this.name = "GatewayError";
    this.status = status;
    this.detail = detail;
  }
}

/**
 * The gateway's own message in a failed answer's body: the `error`,
 * `detail` or `message` of a JSON object, the first that is a non-empty
 * text (an `error` object gives its `message`). "" for anything else, such
 * as a proxy's HTML page.
 * @param {string} body
 * @returns {string}
 */
export function gatewayMessage(body) {
  let parsed;
  try {
    parsed = JSON.parse(body);
  } catch {
    return "";
  }
  if (!parsed || typeof parsed !== "object") return "";
  for (const name of ["error", "detail", "message"]) {
    let value = parsed[name];
    if (value && typeof value === "object") value = value.message;
    if (typeof value === "string" && value.trim()) return cutMessage(value.trim());
  }
  return "";
}

// A result line holds a sentence or two; a body that puts a whole page
// into its message is cut.
const MESSAGE_LIMIT = 500;

/**
 * @param {string} text
 * @returns {string}
 */
function cutMessage(text) {
  return text.length <= MESSAGE_LIMIT ? text : `${text.slice(0, MESSAGE_LIMIT)}\u2026`;
}

/**
 * Whether a failure means the gateway could not be used: not reached, or
 * answering without words of its own (a proxy, a crash page). A refusal in
 * its own words shows the gateway is there.
 * @param {unknown} error
 * @returns {boolean}
 */
export function gatewayUnreachable(error) {
  return !(error instanceof GatewayError && error.detail);
}

/**
 * Sets the pill for a failed request: offline only when the gateway could
 * not be used.
 * @param {unknown} error
 */
export function showFailure(error) {
  showBackend(gatewayUnreachable(error) ? "offline" : "online");
}

/**
 * The answer to a request; any status outside 2xx is a GatewayError.
 * Cookies never go along; the access key, when set, goes with every one.
 * @param {string} path
 * @param {RequestInit} init
 * @returns {Promise<Response>}
 */
async function send(path, init) {
  const headers = new Headers(init.headers);
  if (accessKey) headers.set("Authorization", `Bearer ${accessKey}`);
  const response = await fetch(apiBase + path, { ...init, headers, credentials: "omit" });
  if (response.status < 200 || response.status > 299) {
    let body = "";
    try {
      body = await response.text();
    } catch {
      // A body that breaks off says nothing more than the status.
    }
    throw new GatewayError(response.status, gatewayMessage(body));
  }
  return response;
}

/**
 * A request whose answer is JSON. Only an answer that parses proves the
 * gateway is there, so the pill turns online after the body.
 * @param {string} path
 * @param {RequestInit} init
 * @returns {Promise<any>}
 */
async function request(path, init) {
  const data = await (await send(path, init)).json();
  showBackend("online");
  return data;
}

/**
 * @param {unknown} payload
 * @returns {RequestInit}
 */
function postInit(payload) {
  return {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(payload),
  };
}

/**
 * @param {string} path
 * @returns {Promise<any>}
 */
export function apiGet(path) {
  return request(path, { method: "GET" });
}

/**
 * @param {string} path
 * @param {unknown} payload sent as JSON
 * @returns {Promise<any>}
 */
export function apiPost(path, payload) {
  return request(path, postInit(payload));
}

/**
 * @param {string} path
 * @returns {Promise<any>}
 */
export function apiDelete(path) {
  return request(path, { method: "DELETE" });
}

/**
 * Starts a streamed chat reply. The status alone proves the gateway is
 * there: the pill turns online before the first piece.
 * @param {{ provider: string, model: string, message: string }} chat
 * @returns {Promise<Response>}
 */
export async function openChatStream(chat) {
  const response = await send("/chat/stream", postInit(chat));
  showBackend("online");
  return response;
}

/**
 * A list field of an answer; a missing field is an empty list, anything
 * else that is not a list is a failure.
 * @param {any} answer
 * @param {string} field
 * @returns {any[]}
 */
export function listField(answer, field) {
  const list = answer[field] || [];
  if (!Array.isArray(list)) throw new TypeError(`The ${field} field is not a list`);
  return list;
}

/**
 * The gateway's model registry.
 * @returns {Promise<import("./html.js").Model[]>}
 */
export async function getModels() {
  return listField(await apiGet("/models"), "models");
}

/**
 * The configured providers' names, in the gateway's order.
 * @returns {Promise<string[]>}
 */
export async function getProviderNames() {
  const answer = await apiGet("/providers");
  const providers = answer.providers;
  return providers && typeof providers === "object" ? Object.keys(providers) : [];
}
