// @ts-check
// The gateway: its address, the requests to it, and the backend pill, which
// nothing else writes.

export const API_BASE_KEY = "qz_arvex_api_base";
export const DEFAULT_API_BASE = "http://localhost:8000";

/** The providers a request may name; "auto" lets the gateway route. */
export const PROVIDER_CHOICES = ["auto", "ollama", "ollama_cloud", "openai"];

let apiBase = DEFAULT_API_BASE;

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
 * The answer to a request; any status outside 2xx is a failure. Cookies
 * never go along.
 * @param {string} path
 * @param {RequestInit} init
 * @returns {Promise<Response>}
 */
async function send(path, init) {
  const response = await fetch(apiBase + path, { ...init, credentials: "omit" });
  if (response.status < 200 || response.status > 299) {
    throw new Error(`HTTP ${response.status}`);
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
 * A request for an action whose refusal the user reads: a failure carries
 * the gateway's own message (its `error` field) when the answer has one.
 * @param {"GET" | "POST" | "DELETE"} method
 * @param {string} path
 * @param {unknown} [payload] sent as JSON
 * @returns {Promise<any>}
 */
export async function apiAction(method, path, payload) {
  const init = payload === undefined ? { method } : { ...postInit(payload), method };
  const response = await fetch(apiBase + path, { ...init, credentials: "omit" });
  const data = await response.json().catch(() => null);
  if (response.status < 200 || response.status > 299) {
    const said = data && typeof data.error === "string" && data.error ? data.error : "";
    throw new Error(said || `HTTP ${response.status}`);
  }
  showBackend("online");
  return data;
}
