// @ts-check
// Test Chat: one message through the gateway's routing, its reply shown as
// it streams in.

import { apiGet, getModels, listField, openChatStream, showFailure } from "../api.js";
import { modelOption, optionList, SEP } from "../html.js";
import { byId, currentVisit, element, errorText, field, isShown, latestOnly, offerProviders, pageContent, setText } from "../page.js";

export const title = "Test Chat";
export const subtitle = "Validate routing and model responses";

// What the provider choice offers until the gateway's list arrives.
const PROVIDER_CHOICES = ["auto", "ollama", "ollama_cloud", "openai"];
// The history row of a reply is written just after the reply ends; it is
// looked for a few times, waiting twice as long each time.
const ANSWER_LOOKUPS = 5;
const ANSWER_LOOKUP_FIRST_WAIT_MS = 50;
const LOOKING_UP = "Looking up what answered...";
// A row older than the send by more than this is an earlier chat (allowing
// for a gateway whose clock differs a little).
const CLOCK_SLACK_MS = 5000;

/**
 * @typedef {object} ChatView The chat page's controls.
 * @property {import("../page.js").Field} provider
 * @property {import("../page.js").Field} model
 * @property {import("../page.js").Field} message
 * @property {HTMLButtonElement} send
 * @property {HTMLElement} clear
 * @property {HTMLElement} box where the reply appears
 * @property {HTMLElement} answeredBy the line naming what answered
 * @property {number} visit
 * @property {() => () => boolean} nextLookup each send's look-up of what
 *   answered holds only until the next send
 */

/**
 * Draws the page and fills the model choice; Send is wired after that.
 * @returns {Promise<void>}
 */
export async function render() {
  const visit = currentVisit();
  pageContent().innerHTML = `<section class="panel chat-panel">
  <div class="panel-header"><h3>Streaming Test Chat</h3></div>
  <div class="form-grid">
    <label>Provider<select id="chat-provider">${optionList(PROVIDER_CHOICES)}</select></label>
    <label>Model<select id="chat-model"><option value="auto">auto</option></select></label>
  </div>
  <label class="field-block">Message<textarea id="chat-message" rows="5" placeholder="Send a test message through QZ Arvex..."></textarea></label>
  <div class="actions"><button id="chat-send">Send Streaming</button><button id="chat-clear">Clear</button></div>
  <div class="response-box" id="chat-response"></div>
  <div class="inline-result" id="chat-answered-by"></div>
</section>`;
  /** @type {ChatView} */
  const view = {
    provider: field("chat-provider"),
    model: field("chat-model"),
    message: field("chat-message"),
    send: /** @type {HTMLButtonElement} */ (element("chat-send")),
    clear: element("chat-clear"),
    box: element("chat-response"),
    answeredBy: element("chat-answered-by"),
    visit,
    nextLookup: latestOnly(),
  };
  await Promise.all([populateChatModels(visit), offerProviders("chat-provider", visit)]);
  view.clear.addEventListener("click", () => {
    view.box.textContent = "";
  });
  view.send.addEventListener("click", () => sendChat(view));
}

/**
 * Fills the model choice; without a model list "auto" stays alone.
 * @param {number} visit
 */
async function populateChatModels(visit) {
  try {
    const models = await getModels();
    if (!isShown(visit)) return;
    const select = byId("chat-model");
    if (select) select.innerHTML = `<option value="auto">auto</option>${models.map(modelOption).join("")}`;
  } catch {
    // The page stays usable with "auto".
  }
}

/** @param {ChatView} view */
async function sendChat(view) {
  const { send, box } = view;
  if (send.disabled) return;
  const message = view.message.value.trim();
  if (!message) {
    box.textContent = "Enter a message first.";
    return;
  }
  box.textContent = "";
  view.answeredBy.textContent = "";
  const lookupIsCurrent = view.nextLookup();
  send.disabled = true;
  send.textContent = "Streaming...";
  const sentAt = Date.now();
  let answered = false;
  try {
    const response = await openChatStream({ provider: view.provider.value, model: view.model.value, message });
    if (response.body) {
      const reader = response.body.getReader();
      // One decoder for the whole reply, so that a character split across
      // two pieces comes out whole.
      const decoder = new TextDecoder();
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        appendReply(box, decoder.decode(value, { stream: true }));
      }
      appendReply(box, decoder.decode());
    }
    answered = true;
  } catch (error) {
    showFailure(error);
    appendReply(box, `\n\nERROR: ${errorText(error)}`);
  } finally {
    send.disabled = false;
    send.textContent = "Send Streaming";
  }
  // A failure has said what went wrong; only a reply has an answerer to name.
  if (answered) await showAnsweredBy(view, message, sentAt, () => isShown(view.visit) && lookupIsCurrent());
}

/**
 * @typedef {object} AnswerRecord A chat as the history keeps it.
 * @property {string} [timestamp]
 * @property {string} [provider]
 * @property {string} [model]
 * @property {number} [latency_ms]
 * @property {boolean} [success]
 * @property {string} [prompt]
 * @property {number | null} [prompt_tokens]
 * @property {number | null} [completion_tokens]
 */

/**
 * The line under a reply: which provider and model answered, in what time
 * and with how many tokens, as the gateway's history recorded it.
 * @param {AnswerRecord} entry
 * @returns {string}
 */
export function answeredByText(entry) {
  const tokens =
    entry.prompt_tokens == null && entry.completion_tokens == null
      ? "tokens n/a"
      : `${entry.prompt_tokens ?? "?"} prompt + ${entry.completion_tokens ?? "?"} completion tokens`;
  const lead = entry.success === false ? "Tried by" : "Answered by";
  return `${lead} ${entry.provider || "unknown"}${SEP}${entry.model || "unknown"}${SEP}${entry.latency_ms ?? "?"} ms${SEP}${tokens}`;
}

/**
 * Looks the reply up in the history: the newest row of this message sent
 * no earlier than this send. It stops once `current` is false: the page
 * was left, or another message was sent.
 * @param {ChatView} view
 * @param {string} message
 * @param {number} sentAt
 * @param {() => boolean} current
 */
async function showAnsweredBy(view, message, sentAt, current) {
  view.answeredBy.textContent = LOOKING_UP;
  let wait = ANSWER_LOOKUP_FIRST_WAIT_MS;
  for (let attempt = 1; attempt <= ANSWER_LOOKUPS; attempt++) {
    if (!current()) return;
    /** @type {AnswerRecord[]} */
    let entries;
    try {
      entries = listField(await apiGet("/history?limit=10"), "entries");
    } catch (error) {
      if (current()) setText("chat-answered-by", `What answered is not known: ${errorText(error)}`);
      return;
    }
    if (!current()) return;
    const entry = entries.find((e) => e.prompt === message && Date.parse(e.timestamp ?? "") >= sentAt - CLOCK_SLACK_MS);
    if (entry) {
      setText("chat-answered-by", answeredByText(entry));
      return;
    }
    if (attempt < ANSWER_LOOKUPS) {
      await new Promise((resolve) => setTimeout(resolve, wait));
      wait *= 2;
    }
  }
  if (current()) setText("chat-answered-by", "What answered is not known: the history has no record of it.");
}

/**
 * Each piece becomes its own text node: appending never copies what is
 * already shown, so a long reply stays cheap to extend.
 * @param {HTMLElement} box
 * @param {string} text
 */
function appendReply(box, text) {
  if (!text) return;
  box.append(text);
  box.scrollTop = box.scrollHeight;
}
