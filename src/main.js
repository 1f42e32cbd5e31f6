let API_BASE = localStorage.getItem("qz_arvex_api_base") || "http://localhost:8000";

const backendStatus = document.getElementById("backend-status");
const pageTitle = document.getElementById("page-title");
const pageSubtitle = document.getElementById("page-subtitle");
const pageContent = document.getElementById("page-content");
const navItems = Array.from(document.querySelectorAll(".nav-item"));

let currentPage = "dashboard";
let cachedModels = [];

// Counts changes of the shown page. A render remembers the value it started
// under; once it differs, the page was left and the render's late answers
// are dropped. Re-renders of the page still shown share the value, so among
// them the answer that arrives last wins.
let pageVisit = 0;

const API_BASE_KEY = "qz_arvex_api_base";
const THEME_KEY = "qz_arvex_theme";
const SEP = " \u00b7 ";
const KEY_MASK = "\u2022".repeat(16);
const COOLDOWN_MS = 500;
const REFRESH_PERIOD_MS = 30000;
const PREVIEW_LENGTH = 220;
const PROVIDER_CHOICES = ["auto", "ollama", "ollama_cloud", "openai"];

const PAGES = {
  dashboard: { title: "Dashboard", subtitle: "Unified provider infrastructure status", render: renderDashboard },
  providers: { title: "Providers", subtitle: "Manage connected AI providers", render: renderProvidersPage },
  models: { title: "Models", subtitle: "Unified model registry", render: renderModelsPage },
  routing: { title: "Routing", subtitle: "Automatic model selection rules", render: renderRoutingPage },
  api: { title: "API", subtitle: "Unified application interface", render: renderApiPage },
  chat: { title: "Test Chat", subtitle: "Validate routing and model responses", render: renderChatPage },
  logs: { title: "Logs", subtitle: "Inspect API, provider, routing, and service logs", render: renderLogsPage },
  history: { title: "History", subtitle: "Conversation records, routing decisions, and latency", render: renderHistoryPage },
  settings: { title: "Settings", subtitle: "Application configuration", render: renderSettingsPage },
};

// ---------------------------------------------------------------------------
// Router

function setPage(page) {
  if (page !== currentPage) pageVisit += 1;
  currentPage = page;
  for (const item of navItems) {
    item.classList.toggle("active", item.dataset.page === page);
  }
  const entry = Object.hasOwn(PAGES, page) ? PAGES[page] : null;
  if (entry) {
    pageTitle.textContent = entry.title;
    pageSubtitle.textContent = entry.subtitle;
    entry.render();
    return;
  }
  const key = String(page);
  pageTitle.textContent = key.charAt(0).toUpperCase() + key.slice(1);
  pageSubtitle.textContent = "Not implemented yet";
  pageContent.innerHTML = `<section class="panel"><div class="panel-header"><h3>Coming Soon</h3></div><div class="list">This page is not wired yet.</div></section>`;
}

function isShown(visit) {
  return visit === pageVisit;
}

// Gives each load a check that stays true only until a newer load starts.
function latestOnly() {
  let newest = 0;
  return () => {
    const mine = ++newest;
    return () => mine === newest;
  };
}

// ---------------------------------------------------------------------------
// Service client

async function request(path, init) {
  const response = await fetch(API_BASE + path, { ...init, credentials: "omit" });
  if (response.status < 200 || response.status > 299) {
    throw new Error(`HTTP ${response.status}`);
  }
  const data = await response.json();
  setBackendOnline();
  return data;
}

function apiGet(path) {
  return request(path, { method: "GET" });
}

function apiPost(path, payload) {
  return request(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(payload),
  });
}

function apiDelete(path) {
  return request(path, { method: "DELETE" });
}

function setBackendOnline() {
  backendStatus.textContent = "Backend: Online";
  backendStatus.classList.remove("offline");
  backendStatus.classList.add("online");
}

function setBackendOffline(message = "Offline") {
  backendStatus.textContent = `Backend: ${message}`;
  backendStatus.classList.remove("online");
  backendStatus.classList.add("offline");
}

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

// ---------------------------------------------------------------------------
// Page helpers

async function guardedButton(button, action, cooldown = COOLDOWN_MS) {
  if (!button || button.disabled) return;
  button.disabled = true;
  try {
    await action();
  } finally {
    setTimeout(() => {
      button.disabled = false;
    }, cooldown);
  }
}

// Handlers never wait for the guard: a failing action has already shown
// whatever it could, so its rejection is dropped here.
function onGuardedClick(button, action) {
  if (!button) return;
  button.addEventListener("click", () => {
    guardedButton(button, action, COOLDOWN_MS).catch(() => {});
  });
}

function escapeHtml(value) {
  if (value === null || value === undefined) return "";
  return String(value)
    .replaceAll("&", "&amp;")
    .replaceAll("<", "&lt;")
    .replaceAll(">", "&gt;")
    .replaceAll('"', "&quot;");
}

function badgeClass(status) {
  if (!status) return "unknown";
  return String(status).toLowerCase().replaceAll("_", "-");
}

async function copyToClipboard(value) {
  try {
    await navigator.clipboard.writeText(value);
    return true;
  } catch {
    return false;
  }
}

function byId(id) {
  return document.getElementById(id);
}

function setText(id, value) {
  const element = byId(id);
  if (element) element.textContent = value;
}

function optionList(values) {
  return values.map((value) => `<option value="${value}">${value}</option>`).join("");
}

function modelOption(model) {
  return `<option value="${escapeHtml(model.name)}">${escapeHtml(model.name)} (${escapeHtml(model.provider)})</option>`;
}

function modelsOf(answer) {
  const models = answer.models || [];
  if (!Array.isArray(models)) throw new TypeError("The models field is not a list");
  return models;
}

// A number field holds "" when its text is not a valid number.
function numberOr(field, fallback) {
  return field.value === "" ? fallback : Number(field.value);
}

// ---------------------------------------------------------------------------
// Themes

function applyTheme(theme) {
  document.body.classList.remove("theme-light", "theme-qz");
  if (theme === "light") document.body.classList.add("theme-light");
  else if (theme === "qz") document.body.classList.add("theme-qz");
  localStorage.setItem(THEME_KEY, theme);
}

function getTheme() {
  return localStorage.getItem(THEME_KEY) || "mono";
}

// ---------------------------------------------------------------------------
// Dashboard

const DASHBOARD_CARDS = [
  ["Total Chats", "total-chat-count", "Requests handled by QZ Arvex", ""],
  ["Success Rate", "success-rate", "Successful responses", "success-sub"],
  ["Avg Latency", "average-latency", "Milliseconds per request", ""],
  ["Failed Chats", "failed-chat-count", "Failed or errored requests", ""],
  ["Providers", "provider-count", "Loading provider state", "provider-sub"],
  ["Models", "model-count", "Available through unified registry", ""],
  ["Routing Rules", "routing-count", "Automatic model selection rules", ""],
  ["Services", "service-count", "Checking services", "service-sub"],
];

function writeDashboardFrame() {
  const cards = DASHBOARD_CARDS.map(
    ([label, valueId, caption, captionId]) =>
      `<div class="card"><span class="label">${label}</span><strong id="${valueId}">-</strong><p${captionId ? ` id="${captionId}"` : ""}>${caption}</p></div>`,
  ).join("");
  pageContent.innerHTML = `<section class="grid">${cards}</section>
<section class="panel">
  <div class="panel-header">
    <h3>Provider Status</h3>
    <div class="panel-actions"><span class="inline-result" id="dashboard-refresh-status">Auto refresh: 30s</span><button id="refresh-btn">Refresh</button></div>
  </div>
  <div id="providers-list" class="list">Loading providers...</div>
</section>
<section class="panel">
  <div class="panel-header"><h3>Services</h3></div>
  <div id="services-list" class="list">Loading services...</div>
</section>`;
  onGuardedClick(byId("refresh-btn"), renderDashboard);
}

async function renderDashboard() {
  const visit = pageVisit;
  writeDashboardFrame();
  backendStatus.textContent = "Backend: Checking";
  try {
    const data = await apiGet("/dashboard");
    if (!isShown(visit)) return;
    if (!data.success) throw new Error(data.error || "Dashboard request failed");
    const stats = data.stats ?? {};
    const summary = data.summary;
    const providerRows = renderProviderRows(data.providers);
    const serviceRows = renderServiceRows(data.services);
    // An earlier render's failure view may have replaced the cards; the
    // answer arriving last is the one shown, so bring them back.
    if (!byId("total-chat-count")) writeDashboardFrame();
    setText("total-chat-count", stats.total_chats ?? 0);
    setText("success-rate", `${stats.success_rate ?? 0}%`);
    setText("success-sub", `${stats.successful_chats ?? 0} successful chats`);
    setText("average-latency", stats.average_latency_ms ?? 0);
    setText("failed-chat-count", stats.failed_chats ?? 0);
    setText("provider-count", summary.provider_count);
    setText("provider-sub", `${summary.online_provider_count} online, ${summary.enabled_provider_count} enabled`);
    setText("model-count", summary.model_count);
    setText("routing-count", summary.routing_rule_count);
    setText("service-count", summary.service_count);
    setText("service-sub", `${summary.online_service_count} online`);
    byId("providers-list").innerHTML = providerRows;
    byId("services-list").innerHTML = serviceRows;
  } catch (error) {
    setBackendOffline("Offline");
    if (!isShown(visit)) return;
    pageContent.innerHTML = `<section class="panel"><div class="panel-header"><h3>Backend Unavailable</h3></div><div class="list">Could not reach backend: ${escapeHtml(errorText(error))}</div></section>`;
  }
}

function renderProviderRows(providers) {
  const names = Object.keys(providers || {});
  if (names.length === 0) return "No providers configured.";
  return names
    .map((name) => {
      const provider = providers[name];
      const status = provider.status || "unknown";
      const enabled = provider.enabled ? "Enabled" : "Disabled";
      const latency = provider.latency_ms ?? "n/a";
      const checked = provider.last_checked || "never";
      return `<div class="row"><div><div class="row-title">${escapeHtml(name)}</div><div class="row-sub">${enabled}${SEP}${escapeHtml(latency)} ms${SEP}checked ${escapeHtml(checked)}</div></div><span class="badge ${escapeHtml(badgeClass(status))}">${escapeHtml(status)}</span></div>`;
    })
    .join("");
}

function renderServiceRows(services) {
  const names = Object.keys(services || {});
  if (names.length === 0) return "No services registered.";
  return names
    .map((name) => {
      const service = services[name];
      const status = service.status || "unknown";
      const description = service.description || "No description";
      return `<div class="row"><div><div class="row-title">${escapeHtml(name)}</div><div class="row-sub">${escapeHtml(description)}</div></div><span class="badge ${escapeHtml(badgeClass(status))}">${escapeHtml(status)}</span></div>`;
    })
    .join("");
}

// ---------------------------------------------------------------------------
// Providers

function providerDescription(name) {
  switch (name) {
    case "ollama":
      return "Local Ollama server.";
    case "ollama_cloud":
      return "Ollama Turbo / cloud API. Paste your Ollama API key here.";
    case "openai":
      return "OpenAI API provider. Paste your OpenAI API key here.";
    default:
      return "Custom provider.";
  }
}

// Names go into the path encoded, so that "/", "?" or "#" in a name cannot
// change which path is requested; ordinary names come out unchanged.
function providerPath(name) {
  return `/providers/${encodeURIComponent(name)}`;
}

function providerCard(name, settings, health) {
  const status = health.status || "unknown";
  const latency = health.latency_ms ?? "n/a";
  const checked = health.last_checked || "never";
  const details = health.details ?? {};
  const detailText = details.error || details.status || "No additional details";
  const enabled = Boolean(settings.enabled);
  const placeholder = settings.api_key ? KEY_MASK : "Paste API key";
  return `<div class="provider-card" data-provider="${escapeHtml(name)}">
  <div class="provider-card-header">
    <div>
      <div class="row-title">${escapeHtml(name)}</div>
      <div class="row-sub">${escapeHtml(providerDescription(name))}</div>
      <div class="row-sub">Health: ${escapeHtml(status)}${SEP}Latency: ${escapeHtml(latency)} ms${SEP}Checked: ${escapeHtml(checked)}</div>
      <div class="row-sub">${enabled ? "Enabled" : "Disabled"}${SEP}${escapeHtml(detailText)}</div>
    </div>
    <span class="badge ${escapeHtml(badgeClass(status))}">${escapeHtml(status)}</span>
  </div>
  <div class="provider-form">
    <label class="checkbox-row"><input type="checkbox" class="provider-enabled"${enabled ? " checked" : ""} />Enabled</label>
    <label>API Key<input type="password" class="provider-api-key" placeholder="${placeholder}" /></label>
    <label>Base URL<input type="text" class="provider-base-url" value="${escapeHtml(settings.base_url)}" /></label>
  </div>
  <div class="actions"><button class="provider-save">Save</button><button class="provider-test">Test Connection</button><span class="inline-result"></span></div>
</div>`;
}

async function renderProvidersPage() {
  const visit = pageVisit;
  pageContent.innerHTML = `<section class="panel">
  <div class="panel-header"><h3>Providers</h3><button id="providers-refresh">Refresh</button></div>
  <div id="providers-page-list" class="list">Loading providers...</div>
</section>`;
  onGuardedClick(byId("providers-refresh"), renderProvidersPage);
  try {
    const settings = await apiGet("/providers");
    if (!isShown(visit)) return;
    const health = await apiGet("/dashboard");
    if (!isShown(visit)) return;
    const list = byId("providers-page-list");
    const providers = settings.providers;
    const names = Object.keys(providers || {});
    if (names.length === 0) {
      list.textContent = "No providers configured.";
      return;
    }
    const healthByName = health.providers ?? {};
    list.innerHTML = names.map((name) => providerCard(name, providers[name], healthByName[name] ?? {})).join("");
    for (const card of list.querySelectorAll(".provider-card")) {
      onGuardedClick(card.querySelector(".provider-save"), () => saveProvider(card, visit));
      onGuardedClick(card.querySelector(".provider-test"), () => testProvider(card, visit));
    }
  } catch (error) {
    setBackendOffline("Offline");
    if (!isShown(visit)) return;
    setText("providers-page-list", `Could not load providers: ${errorText(error)}`);
  }
}

async function saveProvider(card, visit) {
  const name = card.dataset.provider;
  const payload = {
    enabled: card.querySelector(".provider-enabled").checked,
    api_key: card.querySelector(".provider-api-key").value.trim(),
    base_url: card.querySelector(".provider-base-url").value.trim(),
  };
  const result = card.querySelector(".inline-result");
  result.textContent = "Saving...";
  try {
    await apiPost(providerPath(name), payload);
  } catch (error) {
    result.textContent = `Save failed: ${errorText(error)}`;
    return;
  }
  result.textContent = "Saved";
  if (isShown(visit)) await renderProvidersPage();
}

async function testProvider(card, visit) {
  const name = card.dataset.provider;
  const result = card.querySelector(".inline-result");
  result.textContent = "Testing...";
  let answer;
  try {
    answer = await apiGet(`${providerPath(name)}/test`);
  } catch (error) {
    result.textContent = `Test failed: ${errorText(error)}`;
    return;
  }
  result.textContent = answer?.success ? "Connection OK" : `Error: ${answer?.error || answer?.status || "failed"}`;
  if (isShown(visit)) await renderProvidersPage();
}

// ---------------------------------------------------------------------------
// Models

// Sizes are counted in units of 1024^3 bytes; Math.round takes halves up.
function modelSizeText(size) {
  if (!size) return "Unknown size";
  return `${Math.round(size / 1024 / 1024 / 1024)} GB`;
}

function modelRow(model) {
  const modified = model.modified_at || "Unknown modified date";
  return `<div class="row"><div><div class="row-title">${escapeHtml(model.name)}</div><div class="row-sub">${escapeHtml(model.provider)}${SEP}${escapeHtml(modelSizeText(model.size))}${SEP}${escapeHtml(modified)}</div></div><span class="badge online">available</span></div>`;
}

async function renderModelsPage() {
  const visit = pageVisit;
  pageContent.innerHTML = `<section class="panel">
  <div class="panel-header"><h3>Models</h3><button id="models-refresh">Refresh</button></div>
  <div id="models-page-list" class="list">Loading models...</div>
</section>`;
  onGuardedClick(byId("models-refresh"), renderModelsPage);
  try {
    const models = modelsOf(await apiGet("/models"));
    cachedModels = models;
    if (!isShown(visit)) return;
    const list = byId("models-page-list");
    if (models.length === 0) {
      list.textContent = "No models detected.";
      return;
    }
    list.innerHTML = models.map(modelRow).join("");
  } catch (error) {
    setBackendOffline("Offline");
    if (!isShown(visit)) return;
    setText("models-page-list", `Could not load models: ${errorText(error)}`);
  }
}

// ---------------------------------------------------------------------------
// Routing

function routingPath(ruleName) {
  return `/routing/${encodeURIComponent(ruleName)}`;
}

function ruleMatchText(rule) {
  if (rule.match_type === "keyword") return `keyword "${escapeHtml(rule.keyword)}"`;
  if (rule.match_type === "length") return `max length ${escapeHtml(rule.max_length)}`;
  return "fallback";
}

function ruleRow(rule) {
  const enabled = rule.enabled === true;
  const word = enabled ? "enabled" : "disabled";
  const name = escapeHtml(rule.name);
  return `<div class="row"><div><div class="row-title">${name}</div><div class="row-sub">priority ${escapeHtml(rule.priority ?? 100)}${SEP}${ruleMatchText(rule)}${SEP}${escapeHtml(rule.provider || "auto")} \u2192 ${escapeHtml(rule.model)}</div></div><div class="row-actions"><span class="badge ${word}">${word}</span><button class="small-danger route-toggle" data-rule="${name}">${enabled ? "Disable" : "Enable"}</button><button class="small-danger route-delete" data-rule="${name}">Delete</button></div></div>`;
}

async function renderRoutingPage() {
  const visit = pageVisit;
  pageContent.innerHTML = `<section class="panel">
  <div class="panel-header"><h3>Add Routing Rule</h3></div>
  <div class="form-grid">
    <label>Rule Name<input type="text" id="route-name" placeholder="code keyword route" /></label>
    <label>Priority<input type="number" id="route-priority" value="100" /></label>
    <label>Match Type<select id="route-match-type">${optionList(["keyword", "length", "fallback"])}</select></label>
    <label>Keyword<input type="text" id="route-keyword" placeholder="code" /></label>
    <label>Max Length<input type="number" id="route-max-length" value="1000000" /></label>
    <label>Provider<select id="route-provider">${optionList(PROVIDER_CHOICES)}</select></label>
    <label>Model<select id="route-model"><option value="">Loading models...</option></select></label>
  </div>
  <label class="checkbox-row"><input type="checkbox" id="route-enabled" checked />Enabled</label>
  <div class="actions"><button id="route-save">Save Rule</button></div>
  <div class="inline-result" id="route-save-result"></div>
</section>
<section class="panel">
  <div class="panel-header"><h3>Evaluate Message</h3></div>
  <label class="field-block">Message<textarea id="route-evaluate-message" rows="4" placeholder="Write a test message to preview routing..."></textarea></label>
  <div class="actions"><button id="route-evaluate">Evaluate</button></div>
  <div class="response-box" id="route-evaluate-output">No evaluation yet.</div>
</section>
<section class="panel">
  <div class="panel-header">
    <h3>Routing Rules</h3>
    <div class="panel-actions"><button id="routing-clear">Clear All</button><button id="routing-refresh">Refresh</button></div>
  </div>
  <div class="list" id="routing-page-list">Loading routing rules...</div>
</section>`;
  // Save and Evaluate belong to this drawing; they are wired only once the
  // model choice is filled, so that a rule never goes out without a model.
  const saveButton = byId("route-save");
  const evaluateButton = byId("route-evaluate");
  onGuardedClick(byId("routing-refresh"), renderRoutingPage);
  onGuardedClick(byId("routing-clear"), () => clearRoutingRules(visit));

  let modelOptions;
  try {
    const models = modelsOf(await apiGet("/models"));
    modelOptions = models.length ? models.map(modelOption).join("") : `<option value="">No models available</option>`;
  } catch {
    modelOptions = `<option value="">Could not load models</option>`;
  }
  if (!isShown(visit)) return;
  const modelSelect = byId("route-model");
  if (modelSelect) modelSelect.innerHTML = modelOptions;

  onGuardedClick(saveButton, () => saveRoutingRule(visit));
  onGuardedClick(evaluateButton, () => evaluateRouting(visit));

  let rules;
  try {
    const answer = await apiGet("/routing");
    rules = answer.rules || [];
    if (!Array.isArray(rules)) throw new TypeError("The rules field is not a list");
  } catch (error) {
    setBackendOffline("Offline");
    if (isShown(visit)) setText("routing-page-list", `Could not load routing rules: ${errorText(error)}`);
    return;
  }
  if (!isShown(visit)) return;
  const list = byId("routing-page-list");
  if (!list) return;
  if (rules.length === 0) {
    list.textContent = "No routing rules configured.";
    return;
  }
  list.innerHTML = rules.map(ruleRow).join("");
  for (const button of list.querySelectorAll(".route-toggle")) {
    onGuardedClick(button, () => toggleRoutingRule(button.dataset.rule, visit));
  }
  for (const button of list.querySelectorAll(".route-delete")) {
    onGuardedClick(button, () => deleteRoutingRule(button.dataset.rule, visit));
  }
}

async function saveRoutingRule(visit) {
  const rule = {
    name: byId("route-name").value.trim(),
    enabled: byId("route-enabled").checked,
    priority: numberOr(byId("route-priority"), 100),
    match_type: byId("route-match-type").value,
    keyword: byId("route-keyword").value.trim(),
    max_length: numberOr(byId("route-max-length"), 1000000),
    provider: byId("route-provider").value,
    model: byId("route-model").value,
  };
  const result = byId("route-save-result");
  if (!rule.name || !rule.model) {
    result.textContent = "Rule name and model are required.";
    return;
  }
  result.textContent = "Saving...";
  try {
    await apiPost("/routing", rule);
  } catch (error) {
    if (isShown(visit)) result.textContent = `Save failed: ${errorText(error)}`;
    return;
  }
  if (!isShown(visit)) return;
  result.textContent = "Rule saved.";
  await renderRoutingPage();
}

async function evaluateRouting(visit) {
  const message = byId("route-evaluate-message").value.trim();
  const output = byId("route-evaluate-output");
  if (!message) {
    output.textContent = "Enter a message first.";
    return;
  }
  output.textContent = "Evaluating...";
  try {
    const answer = await apiPost("/routing/evaluate", { message });
    if (isShown(visit)) output.textContent = JSON.stringify(answer, null, 2);
  } catch (error) {
    if (isShown(visit)) output.textContent = `Evaluation failed: ${errorText(error)}`;
  }
}

// A failed toggle, delete or clear leaves the list as it was: the rows still
// show what the gateway holds.
async function toggleRoutingRule(ruleName, visit) {
  await apiPost(`${routingPath(ruleName)}/toggle`, {});
  if (isShown(visit)) await renderRoutingPage();
}

async function deleteRoutingRule(ruleName, visit) {
  if (!confirm(`Delete routing rule "${ruleName}"?`)) return;
  await apiDelete(routingPath(ruleName));
  if (isShown(visit)) await renderRoutingPage();
}

async function clearRoutingRules(visit) {
  if (!confirm("Clear all routing rules?")) return;
  await apiDelete("/routing");
  if (isShown(visit)) await renderRoutingPage();
}

// ---------------------------------------------------------------------------
// API integration

function apiExamples(baseUrl) {
  const curl = [
    `curl -X POST ${baseUrl}/chat \\`,
    `-H "Content-Type: application/json" \\`,
    `-d '{`,
    `  "provider": "auto",`,
    `  "model": "auto",`,
    `  "message": "Hello from QZ Arvex"`,
    `}'`,
  ];
  const python = [
    `import requests`,
    ``,
    `response = requests.post(`,
    `    "${baseUrl}/chat",`,
    `    json={`,
    `        "provider": "auto",`,
    `        "model": "auto",`,
    `        "message": "Hello from QZ Arvex"`,
    `    }`,
    `)`,
    ``,
    `print(response.json())`,
  ];
  const fetchLines = (path, message) => [
    `const response = await fetch("${baseUrl}${path}", {`,
    `  method: "POST",`,
    `  headers: {`,
    `    "Content-Type": "application/json"`,
    `  },`,
    `  body: JSON.stringify({`,
    `    provider: "auto",`,
    `    model: "auto",`,
    `    message: "${message}"`,
    `  })`,
    `});`,
  ];
  const javascript = [
    ...fetchLines("/chat", "Hello from QZ Arvex"),
    ``,
    `const data = await response.json();`,
    `console.log(data);`,
  ];
  const streaming = [
    ...fetchLines("/chat/stream", "Stream this response"),
    ``,
    `const reader = response.body.getReader();`,
    `const decoder = new TextDecoder();`,
    ``,
    `while (true) {`,
    `  const { value, done } = await reader.read();`,
    `  if (done) break;`,
    `  console.log(decoder.decode(value));`,
    `}`,
  ];
  return {
    curl: curl.join("\n"),
    python: python.join("\n"),
    javascript: javascript.join("\n"),
    streaming: streaming.join("\n"),
  };
}

function apiBlock(title, bodyClass, text, copyLabel) {
  const escaped = escapeHtml(text);
  return `<div class="api-block"><div class="row-title">${title}</div><div class="${bodyClass}">${escaped}</div><div class="actions"><button class="copy-btn" data-copy="${escaped}">${copyLabel}</button></div></div>`;
}

async function renderApiPage() {
  const visit = pageVisit;
  pageContent.innerHTML = `<section class="panel">
  <div class="panel-header"><h3>API Integration</h3><button id="api-refresh">Refresh</button></div>
  <div class="list" id="api-page-content">Loading API information...</div>
</section>`;
  onGuardedClick(byId("api-refresh"), renderApiPage);
  let baseUrl;
  try {
    const settings = await apiGet("/api-settings");
    baseUrl = settings.base_url || API_BASE;
  } catch (error) {
    setBackendOffline("Offline");
    if (isShown(visit)) setText("api-page-content", `Could not load API info: ${errorText(error)}`);
    return;
  }
  if (!isShown(visit)) return;
  const content = byId("api-page-content");
  if (!content) return;
  const examples = apiExamples(baseUrl);
  content.innerHTML = [
    apiBlock("Base URL", "row-sub", baseUrl, "Copy Base URL"),
    apiBlock("cURL", "code-block", examples.curl, "Copy cURL"),
    apiBlock("Python", "code-block", examples.python, "Copy Python"),
    apiBlock("JavaScript", "code-block", examples.javascript, "Copy JavaScript"),
    apiBlock("JavaScript Streaming", "code-block", examples.streaming, "Copy Streaming Example"),
  ].join("");
  for (const button of content.querySelectorAll(".copy-btn")) {
    button.addEventListener("click", async () => {
      const copied = await copyToClipboard(button.dataset.copy);
      button.textContent = copied ? "Copied" : "Copy Failed";
      setTimeout(() => {
        if (button.textContent === "Copied") button.textContent = "Copy";
      }, 1000);
    });
  }
}

// ---------------------------------------------------------------------------
// Test chat

async function renderChatPage() {
  const visit = pageVisit;
  pageContent.innerHTML = `<section class="panel chat-panel">
  <div class="panel-header"><h3>Streaming Test Chat</h3></div>
  <div class="form-grid">
    <label>Provider<select id="chat-provider">${optionList(PROVIDER_CHOICES)}</select></label>
    <label>Model<select id="chat-model"><option value="auto">auto</option></select></label>
  </div>
  <label class="field-block">Message<textarea id="chat-message" rows="5" placeholder="Send a test message through QZ Arvex..."></textarea></label>
  <div class="actions"><button id="chat-send">Send Streaming</button><button id="chat-clear">Clear</button></div>
  <div class="response-box" id="chat-response"></div>
</section>`;
  const view = {
    provider: byId("chat-provider"),
    model: byId("chat-model"),
    message: byId("chat-message"),
    send: byId("chat-send"),
    clear: byId("chat-clear"),
    box: byId("chat-response"),
  };
  await populateChatModels(visit);
  view.clear.addEventListener("click", () => {
    view.box.textContent = "";
  });
  view.send.addEventListener("click", () => sendChat(view));
}

async function populateChatModels(visit) {
  try {
    const models = modelsOf(await apiGet("/models"));
    cachedModels = models;
    if (!isShown(visit)) return;
    const select = byId("chat-model");
    if (select) select.innerHTML = `<option value="auto">auto</option>${models.map(modelOption).join("")}`;
  } catch {
    cachedModels = [];
  }
}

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
    const response = await fetch(`${API_BASE}/chat/stream`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ provider: view.provider.value, model: view.model.value, message }),
      credentials: "omit",
    });
    if (response.status < 200 || response.status > 299) throw new Error(`HTTP ${response.status}`);
    setBackendOnline();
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
    setBackendOffline("Offline");
    appendReply(box, `\n\nERROR: ${errorText(error)}`);
  } finally {
    send.disabled = false;
    send.textContent = "Send Streaming";
  }
}

// Each piece becomes its own text node: appending never copies what is
// already shown, so a long reply stays cheap to extend.
function appendReply(box, text) {
  if (!text) return;
  box.append(text);
  box.scrollTop = box.scrollHeight;
}

// ---------------------------------------------------------------------------
// Logs

async function renderLogsPage() {
  const visit = pageVisit;
  pageContent.innerHTML = `<section class="panel">
  <div class="panel-header"><h3>Logs</h3><button id="logs-refresh">Refresh</button></div>
  <div class="form-grid">
    <label>Log<select id="log-name">${optionList(["api", "provider", "routing", "service"])}</select></label>
    <label>Lines<input type="number" id="log-lines" value="100" min="10" max="1000" /></label>
  </div>
  <div class="response-box" id="logs-output">Choose a log and refresh.</div>
</section>`;
  // Only the newest load may write: an older, slower answer for a log
  // chosen earlier never replaces the log chosen now.
  const nextLoad = latestOnly();
  const load = () => loadLogs(visit, nextLoad());
  onGuardedClick(byId("logs-refresh"), load);
  byId("log-name").addEventListener("change", () => {
    load();
  });
  load();
}

async function loadLogs(visit, isNewest = () => true) {
  const logName = byId("log-name").value;
  const lines = byId("log-lines").value;
  const output = byId("logs-output");
  output.textContent = "Loading logs...";
  try {
    const answer = await apiGet(`/logs/${logName}?lines=${lines}`);
    if (!isShown(visit) || !isNewest()) return;
    if (answer.success !== true) {
      setText("logs-output", answer.error || "Failed to load log.");
      return;
    }
    const entries = answer.entries;
    setText("logs-output", entries.length === 0 ? "No log entries yet." : entries.join("\n"));
  } catch (error) {
    setBackendOffline("Offline");
    if (!isShown(visit) || !isNewest()) return;
    setText("logs-output", `Could not load logs: ${errorText(error)}`);
  }
}

// ---------------------------------------------------------------------------
// History

// The entries of the History page's last successful load, with the lower-cased
// search text of each, so that a keystroke only scans.
let allEntries = [];
let allSearchTexts = [];

function historySearchText(entry) {
  return [entry.prompt, entry.response, entry.provider, entry.model, entry.route_rule, entry.error].join(" ").toLowerCase();
}

function preview(value) {
  return String(value ?? "").slice(0, PREVIEW_LENGTH);
}

function historyCard(entry) {
  const succeeded = entry.success === true;
  const response = preview(entry.response) || String(entry.error ?? "");
  return `<div class="history-card"><div class="history-header"><div><div class="row-title">${escapeHtml(entry.timestamp)}</div><div class="row-sub">${escapeHtml(entry.provider)}${SEP}${escapeHtml(entry.model)}${SEP}route ${escapeHtml(entry.route_rule || "manual")}${SEP}${escapeHtml(entry.latency_ms)} ms</div></div><span class="badge ${succeeded ? "success" : "error"}">${succeeded ? "success" : "failed"}</span></div><div class="history-section"><span class="label">Prompt</span><div class="history-text">${escapeHtml(preview(entry.prompt))}</div></div><div class="history-section"><span class="label">Response</span><div class="history-text">${escapeHtml(response)}</div></div></div>`;
}

async function renderHistoryPage() {
  const visit = pageVisit;
  allEntries = [];
  allSearchTexts = [];
  pageContent.innerHTML = `<section class="panel">
  <div class="panel-header">
    <h3>Conversation History</h3>
    <div class="panel-actions"><button id="history-clear">Clear History</button><button id="history-refresh">Refresh</button></div>
  </div>
  <div class="form-grid">
    <label>Entries<input type="number" id="history-limit" value="50" min="5" max="500" /></label>
    <label>Search<input type="text" id="history-search" placeholder="Search prompt, response, provider, model..." /></label>
    <label>Provider<select id="history-provider"><option value="all">All Providers</option></select></label>
    <label>Status<select id="history-status"><option value="all" selected>All</option><option value="success">Success</option><option value="failed">Failed</option></select></label>
  </div>
  <div id="history-filter-summary" class="inline-result"></div>
  <div class="list" id="history-list">Loading history...</div>
</section>`;
  const nextLoad = latestOnly();
  const load = () => loadHistory(visit, nextLoad());
  onGuardedClick(byId("history-refresh"), load);
  onGuardedClick(byId("history-clear"), () => clearHistory(visit, load));
  byId("history-search").addEventListener("input", applyHistoryFilters);
  byId("history-provider").addEventListener("change", applyHistoryFilters);
  byId("history-status").addEventListener("change", applyHistoryFilters);
  byId("history-limit").addEventListener("change", () => {
    load();
  });
  load();
}

async function loadHistory(visit, isNewest = () => true) {
  const limitField = byId("history-limit");
  const limit = limitField.value === "" ? 50 : limitField.value;
  byId("history-list").textContent = "Loading history...";
  try {
    const answer = await apiGet(`/history?limit=${limit}`);
    if (!isShown(visit) || !isNewest()) return;
    const entries = answer.entries || [];
    if (!Array.isArray(entries)) throw new TypeError("The entries field is not a list");
    const searchTexts = entries.map(historySearchText);
    allEntries = entries;
    allSearchTexts = searchTexts;
    populateProviderFilter();
    applyHistoryFilters();
  } catch (error) {
    setBackendOffline("Offline");
    if (!isShown(visit) || !isNewest()) return;
    setText("history-list", `Could not load history: ${errorText(error)}`);
  }
}

function populateProviderFilter() {
  const select = byId("history-provider");
  if (!select) return;
  const names = new Set();
  for (const entry of allEntries) {
    if (entry.provider) names.add(String(entry.provider));
  }
  const sorted = Array.from(names).sort();
  select.innerHTML = `<option value="all">All Providers</option>${sorted
    .map((name) => `<option value="${escapeHtml(name)}">${escapeHtml(name)}</option>`)
    .join("")}`;
  select.value = "all";
}

function applyHistoryFilters() {
  const search = byId("history-search").value.toLowerCase().trim();
  const provider = byId("history-provider").value;
  const status = byId("history-status").value;
  const filtered = [];
  for (let i = 0; i < allEntries.length; i++) {
    const entry = allEntries[i];
    if (provider !== "all" && entry.provider !== provider) continue;
    if (status === "success" && entry.success !== true) continue;
    if (status === "failed" && entry.success === true) continue;
    if (search && !allSearchTexts[i].includes(search)) continue;
    filtered.push(entry);
  }
  setText("history-filter-summary", `${filtered.length} of ${allEntries.length} entries shown`);
  const list = byId("history-list");
  if (filtered.length === 0) {
    list.textContent = "No matching history entries.";
    return;
  }
  list.innerHTML = filtered.map(historyCard).join("");
}

async function clearHistory(visit, load) {
  if (!confirm("Clear all conversation history?")) return;
  await apiDelete("/history");
  if (isShown(visit)) await load();
}

// ---------------------------------------------------------------------------
// Settings

function adoptBaseUrl(baseUrl) {
  localStorage.setItem(API_BASE_KEY, baseUrl);
  API_BASE = baseUrl;
}

function themeButton(theme, label, current) {
  return `<button class="theme-button${theme === current ? " active" : ""}" data-theme="${theme}">${label}</button>`;
}

function settingsRow(title, sub, right) {
  return `<div class="row"><div><div class="row-title">${title}</div><div class="row-sub">${sub}</div></div>${right}</div>`;
}

async function renderSettingsPage() {
  const visit = pageVisit;
  const theme = getTheme();
  pageContent.innerHTML = `<section class="panel">
  <div class="panel-header"><h3>API Settings</h3><button id="settings-refresh">Refresh</button></div>
  <div class="form-grid">
    <label>API Host<input type="text" id="api-host" value="localhost" /></label>
    <label>API Port<input type="number" id="api-port" value="8000" min="1" max="65535" /></label>
  </div>
  <div class="api-block">
    <div class="row-title">Current Base URL</div>
    <div class="row-sub" id="api-base-preview">${escapeHtml(API_BASE)}</div>
    <div class="row-sub" id="api-lan-preview">LAN URL: checking...</div>
    <div class="actions"><button id="api-settings-save">Save API Settings</button><button id="api-base-copy">Copy Base URL</button></div>
    <div class="inline-result" id="api-settings-result"></div>
  </div>
</section>
<section class="panel">
  <div class="panel-header"><h3>Appearance</h3></div>
  <div class="list">
    ${settingsRow("Theme", "Choose interface mode", `<div class="theme-buttons">${themeButton("mono", "Monochrome", theme)}${themeButton("light", "Light", theme)}${themeButton("qz", "QZ Mode", theme)}</div>`)}
    ${settingsRow("QZ Accent", "#59246b", `<span class="badge">accent</span>`)}
    ${settingsRow("Storage", "Provider configuration stored in configs/providers.json", `<span class="badge">local</span>`)}
  </div>
</section>
<section class="panel">
  <div class="panel-header"><h3>System Snapshot</h3></div>
  <div class="response-box" id="settings-status">Loading status...</div>
</section>`;
  for (const button of pageContent.querySelectorAll(".theme-button")) {
    button.addEventListener("click", () => {
      applyTheme(button.dataset.theme);
      renderSettingsPage();
    });
  }
  onGuardedClick(byId("api-settings-save"), () => saveApiSettings(visit));
  byId("api-base-copy").addEventListener("click", async () => {
    const copied = await copyToClipboard(byId("api-base-preview").textContent);
    setText("api-settings-result", copied ? "Base URL copied." : "Copy failed.");
  });
  onGuardedClick(byId("settings-refresh"), async () => {
    await loadApiSettings(visit);
    await loadSettingsStatus(visit);
  });
  await loadApiSettings(visit);
  await loadSettingsStatus(visit);
}

// Every successful load adopts the gateway's address, even one that arrives
// after the page was left; only the page's own fields wait on it being shown.
async function loadApiSettings(visit) {
  let baseUrl;
  try {
    const settings = await apiGet("/api-settings");
    baseUrl = settings.base_url || API_BASE;
    if (isShown(visit)) {
      const host = byId("api-host");
      const port = byId("api-port");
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

async function loadSettingsStatus(visit) {
  try {
    const status = await apiGet("/status");
    if (isShown(visit)) setText("settings-status", JSON.stringify(status, null, 2));
  } catch (error) {
    setBackendOffline("Offline");
    if (isShown(visit)) setText("settings-status", `Could not load status: ${errorText(error)}`);
  }
}

async function saveApiSettings(visit) {
  const host = byId("api-host").value.trim() || "localhost";
  const port = numberOr(byId("api-port"), 8000);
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

// ---------------------------------------------------------------------------
// Start-up

for (const item of navItems) {
  item.addEventListener("click", () => setPage(item.dataset.page));
}
applyTheme(getTheme());
setPage("dashboard");
setInterval(() => {
  if (currentPage === "dashboard") renderDashboard();
}, REFRESH_PERIOD_MS);
