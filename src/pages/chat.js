// @ts-check
// Test Chat: one message through the gateway's routing, its reply shown as
// it streams in.

import { getModels, openChatStream, PROVIDER_CHOICES, showBackend } from "../api.js";
import { modelOption, optionList } from "../html.js";
import { byId, currentVisit, element, errorText, field, isShown, pageContent } from "../page.js";

export const title = "Test Chat";
export const subtitle = "Validate routing and model responses";

/**
 * @typedef {object} ChatView The chat page's controls.
 * @property {import("../page.js").Field} provider
 * @property {import("../page.js").Field} model
 * @property {import("../page.js").Field} message
 * @property {HTMLButtonElement} send
 * @property {HTMLElement} clear
 * @property {HTMLElement} box where the reply appears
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
</section>`;
  /** @type {ChatView} */
  const view = {
    provider: field("chat-provider"),
    model: field("chat-model"),
    message: field("chat-message"),
    send: /** @type {HTMLButtonElement} */ (element("chat-send")),
    clear: element("chat-clear"),
    box: element("chat-response"),
  };
  await populateChatModels(visit);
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
  send.disabled = true;
  send.textContent = "Streaming...";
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
  } catch (error) {
    showBackend("offline");
    appendReply(box, `\n\nERROR: ${errorText(error)}`);
  } finally {
    send.disabled = false;
    send.textContent = "Send Streaming";
  }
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
