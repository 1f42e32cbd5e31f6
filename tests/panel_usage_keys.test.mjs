// The Access Keys, Usage and History pages in the real program over the real
// gateway binary, with a fake Ollama upstream: a key made in the panel and
// used by the official openai client, usage after a scripted mix of chats,
// and the history's key, tokens, "Show all" and paging. Clients outside
// this machine are played from 127.0.0.2, with local_networks narrowed to
// 127.0.0.1/32, so that they need a key.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { Readable } from 'node:stream';
import path from 'node:path';
import OpenAI from 'openai';
import { usePanel } from '#test-lib/browser_suite.mjs';
import * as rig from '#test-lib/rig.mjs';

process.env.QZ_GATEWAY_BIN ??= path.join(rig.BUILD_DIR, 'qz_arvex_gateway');
const { startGateway, makeDataDir } = await import('../gateway/tests/lib/gateway_process.mjs');
const { startFakeUpstream } = await import('../gateway/tests/lib/fake_upstream.mjs');
const { sendJson, useProviders, waitForHistory } = await import('../gateway/tests/lib/chat_client.mjs');

let upstream;
let gateway;
let gatewayDir;
let panel;

const remoteAgent = new http.Agent({ localAddress: '127.0.0.2' });
// The client's requests come from 127.0.0.2, another peer: the SDK takes a
// fetch of its own, and this one connects through the agent bound there.
function remoteFetch(url, init = {}) {
  return new Promise((resolve, reject) => {
    const request = http.request(
      url,
      {
        method: init.method ?? 'GET',
        headers: Object.fromEntries(new Headers(init.headers)),
        agent: remoteAgent,
        signal: init.signal,
      },
      (res) => {
        const headers = new Headers();
        for (const [name, value] of Object.entries(res.headers)) headers.set(name, [].concat(value).join(', '));
        const empty = res.statusCode === 204 || res.statusCode === 304;
        resolve(new Response(empty ? null : Readable.toWeb(res), { status: res.statusCode, headers }));
      },
    );
    request.on('error', reject);
    request.end(init.body === undefined || init.body === null ? undefined : init.body);
  });
}
const clientWith = (apiKey) =>
  new OpenAI({ baseURL: `${gateway.url}/v1`, apiKey, maxRetries: 0, timeout: 30000, fetch: remoteFetch });

usePanel(
  {
    gateway: async (cleanup) => {
      cleanup(() => remoteAgent.destroy());
      upstream = await startFakeUpstream({ kind: 'ollama', models: ['llama3:8b'] });
      cleanup(() => upstream.close());
      gatewayDir = makeDataDir('qz-panel-keys-');
      cleanup(() => fs.rmSync(gatewayDir, { recursive: true, force: true }));
      gateway = await startGateway({ dataDir: gatewayDir });
      cleanup(() => gateway.stop());
      await useProviders(gateway, { ollama: { upstream } });
      const narrowed = await sendJson(gateway, 'POST', '/api-settings', { local_networks: ['127.0.0.1/32'] });
      assert.equal(narrowed.status, 200, narrowed.text);
      return gateway.url;
    },
  },
  (ready) => ({ panel } = ready),
);

async function setTheme(theme) {
  await panel.js(`localStorage.setItem("qz_arvex_theme", arguments[0]);`, theme);
  await panel.driver.navigate().refresh();
  await rig.waitForFrame(panel.driver);
  await panel.waitText('#backend-status', 'Backend: Online');
}

const KEYS_READY = `document.getElementById("keys-list")?.textContent !== "Loading keys..." && !!document.querySelector('#keys-providers input')`;

test('Access Keys: make a key, see it once, copy it, use it from the openai client, revoke it', async () => {
  await panel.show('keys', KEYS_READY);
  assert.equal(
    await panel.text('#keys-list'),
    'No access keys yet. Make one above for each client that should reach the gateway.',
  );
  await panel.setValue('#keys-name', 'ci-runner');
  await panel.setValue('#keys-rpm', '120');
  await panel.js(`document.querySelector('#keys-providers input[value="ollama"]').click();`);
  await panel.clickJs('#keys-create');
  await panel.until(`!!document.querySelector('.key-card[data-key="ci-runner"]')`, { what: "the new key's card" });
  const secret = await panel.text('#keys-new-secret');
  assert.match(secret, /^qzk_[A-Za-z0-9_-]{40,}$/);
  assert.equal(await panel.js(`return document.getElementById("keys-new").hidden`), false);
  assert.match(await panel.text('#keys-new'), /This key will not be shown again\./);
  const facts = await panel.js(
    `return Array.from(document.querySelectorAll('.key-card[data-key="ci-runner"] .row-sub')).map((e) => e.textContent);`,
  );
  assert.match(facts[0], new RegExp(`^${secret.slice(0, 8)}…`));
  assert.match(facts[1], /^enabled · no expiry · limits: 120 requests\/min$/);
  assert.equal(facts[2], 'providers: ollama · models: all');
  assert.equal(
    (await panel.js(`return document.getElementById("page-content").innerHTML`)).split(secret).length,
    2,
    'the key appears once, in its box',
  );

  await panel.clickJs('#keys-copy');
  await panel.until(
    `["Copied.", "Could not copy; select the key and copy it by hand."].includes(document.getElementById("keys-create-result").textContent)`,
  );
  if ((await panel.text('#keys-create-result')) === 'Copied.') {
    assert.equal(
      await panel.jsAsync(`navigator.clipboard.readText().then(arguments[0], () => arguments[0](null));`),
      secret,
    );
  }

  const answer = await clientWith(secret).chat.completions.create({
    model: 'ollama/llama3:8b',
    messages: [{ role: 'user', content: 'from the client' }],
  });
  assert.equal(answer.choices[0].message.content, 'Hello, world');
  await assert.rejects(clientWith('qzk_' + 'A'.repeat(43)).models.list(), (e) => e.status === 401);

  // The card's usage chart shows the request once the card is in view.
  await panel.clickJs('#keys-refresh');
  await panel.until(`!!document.querySelector('.key-card[data-key="ci-runner"] .key-usage')`);
  await panel.js(`document.querySelector('.key-card[data-key="ci-runner"]').scrollIntoView();`);
  await panel.until(
    `document.querySelector('.key-card[data-key="ci-runner"] .key-usage')?.dataset.state === "loaded"`,
    { what: "the key's usage chart" },
  );
  assert.match(
    await panel.text('.key-card[data-key="ci-runner"] .key-usage .row-sub'),
    /^Last 30 days: 1 requests, 10 tokens$/,
  );
  assert.match(
    await panel.js(`return document.querySelector('.key-card[data-key="ci-runner"] svg title').textContent`),
    /ci-runner/,
  );

  // Leaving the page forgets the key.
  await panel.show('dashboard');
  await panel.show('keys', KEYS_READY);
  await panel.until(`!!document.querySelector('.key-card[data-key="ci-runner"]')`);
  assert.equal(
    await panel.js(
      `return document.getElementById("keys-new").hidden && document.getElementById("keys-new-secret").textContent`,
    ),
    '',
  );

  // A refused action shows the gateway's own words after its status, as
  // every result line does.
  await panel.setValue('#keys-name', 'ci-runner');
  await panel.clickJs('#keys-create');
  await panel.waitText(
    '#keys-create-result',
    'HTTP 409: A key named "ci-runner" exists already; revoke it first or choose another name.',
  );

  // Disable, then limits, then revoke with a confirmation.
  await panel.clickJs('.key-card[data-key="ci-runner"] .key-toggle');
  await panel.until(`document.querySelector('.key-card[data-key="ci-runner"] .key-toggle')?.textContent === "Enable"`);
  await assert.rejects(clientWith(secret).models.list(), (e) => e.status === 401);
  await panel.clickJs('.key-card[data-key="ci-runner"] .key-toggle');
  await panel.until(`document.querySelector('.key-card[data-key="ci-runner"] .key-toggle')?.textContent === "Disable"`);
  await panel.clickJs('.key-card[data-key="ci-runner"] .key-edit');
  await panel.setValue('.key-card[data-key="ci-runner"] .key-limit[data-limit="tpd"]', '5000');
  await panel.setValue('.key-card[data-key="ci-runner"] .key-limit[data-limit="rpm"]', '');
  await panel.clickJs('.key-card[data-key="ci-runner"] .key-save');
  await panel.until(
    `document.querySelectorAll('.key-card[data-key="ci-runner"] .row-sub')[1]?.textContent.endsWith("limits: 5000 tokens/day")`,
    { what: 'the new limits' },
  );
  await panel.screenshot('keys-mono');

  await panel.stubConfirm(false);
  await panel.clickJs('.key-card[data-key="ci-runner"] .key-revoke');
  assert.equal((await clientWith(secret).models.list()).data.length > 0, true, 'declining keeps the key');
  await panel.stubConfirm(true);
  await panel.clickJs('.key-card[data-key="ci-runner"] .key-revoke');
  await panel.until(`!document.querySelector('.key-card[data-key="ci-runner"]')`, {
    what: 'the revoked key gone from the list',
  });
  assert.deepEqual(await panel.confirms(), [
    'Revoke the access key "ci-runner"? Clients using it are refused from now on.',
  ]);
  await assert.rejects(
    clientWith(secret).chat.completions.create({
      model: 'ollama/llama3:8b',
      messages: [{ role: 'user', content: 'after' }],
    }),
    (e) => e.status === 401,
  );
});

test('Usage: after a scripted mix of chats, the totals per group are right', async () => {
  const made = await sendJson(gateway, 'POST', '/access-keys', { name: 'batch' });
  assert.equal(made.status, 201, made.text);
  const batch = clientWith(made.body.key.key);
  for (let i = 0; i < 3; i++)
    await batch.chat.completions.create({
      model: 'ollama/llama3:8b',
      messages: [{ role: 'user', content: `batch ${i}` }],
    });
  for (let i = 0; i < 2; i++)
    assert.equal(
      (await sendJson(gateway, 'POST', '/chat', { provider: 'ollama', model: 'auto', message: `panel ${i}` })).status,
      200,
    );
  upstream.next({ status: 500, errorMessage: 'boom' });
  assert.equal(
    (await sendJson(gateway, 'POST', '/chat', { provider: 'ollama', model: 'auto', message: 'fails' })).status,
    502,
  );
  const before = (await waitForHistory(gateway, (e) => e.length >= 7)).length;

  // The Dashboard's chart card: the last 24 hours, beside the figures.
  await panel.show('dashboard', `!!document.querySelector("#dashboard-usage-chart svg")`);
  assert.equal(
    await panel.js(`return document.querySelector("#dashboard-usage-chart svg > title").textContent`),
    'Requests and failures over the last 24 hours, requests per hour',
  );
  assert.equal(await panel.js(`return document.querySelectorAll("#dashboard-usage-chart .chart-col").length`), 24);
  assert.equal(await panel.js(`return document.querySelectorAll("#page-content .card").length`), 8);

  await panel.show('usage', `!!document.querySelector("#usage-charts svg")`);
  assert.equal(await panel.js(`return document.querySelectorAll("#usage-charts svg").length`), 3);
  const titles = await panel.js(
    `return Array.from(document.querySelectorAll("#usage-charts svg > title")).map((t) => t.textContent)`,
  );
  assert.deepEqual(titles, [
    'Requests and failures, requests per hour',
    'Prompt and completion tokens, tokens per hour',
    'Latency, ms per hour',
  ]);
  assert.match(await panel.text('#usage-summary'), new RegExp(`^${before} requests, 1 failed, `));

  await panel.setValue('#usage-group', 'key');
  await panel.until(`document.querySelectorAll("#usage-table tbody tr").length === 3`, { what: 'the table by key' });
  const rows = await panel.js(
    `return Array.from(document.querySelectorAll("#usage-table tbody tr")).map((r) => Array.from(r.cells).map((c) => c.textContent))`,
  );
  // local: 2 panel chats and the failed one; batch: 3; ci-runner: its 1 from the first test.
  assert.deepEqual(
    rows.map((r) => r.slice(0, 3)),
    [
      ['batch', '3', '0'],
      ['local', '3', '1'],
      ['ci-runner', '1', '0'],
    ],
  );
  await panel.setValue('#usage-group', 'surface');
  await panel.until(
    `Array.from(document.querySelectorAll("#usage-table tbody tr td:first-child")).map((c) => c.textContent).join() === "openai,panel"`,
    { what: 'the table by surface' },
  );

  // Hovering a bucket shows its values.
  const point =
    await panel.js(`const hit = Array.from(document.querySelector("#usage-charts svg").querySelectorAll(".chart-hit")).at(-1);
    hit.scrollIntoView({ block: "center" });
    const box = hit.getBoundingClientRect();
    return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];`);
  await panel.pointAt(...point);
  assert.equal(await panel.style('#usage-charts .chart-tip', 'display'), 'inline');
  assert.match(await panel.text('#usage-charts .chart-tip'), new RegExp(`UTCRequests: ${before}Failures: 1$`));
  await panel.screenshot('usage-mono');

  // An empty range says what to do.
  await panel.clickJs('.range-button[data-range="1h"]');
  await panel.until(`!!document.querySelector("#usage-charts svg")`);
  // The light theme, as a start with it chosen: the Settings page would
  // adopt the address the gateway has stored, which is not this run's.
  await setTheme('light');
  await panel.show('usage', `!!document.querySelector("#usage-charts svg")`);
  await panel.pointAt(5, 5);
  await panel.screenshot('usage-light');
  await panel.show('keys', KEYS_READY);
  await panel.until(`!!document.querySelector(".key-usage")`);
  await panel.js(`document.querySelector(".key-card").scrollIntoView();`);
  await panel.until(`!!document.querySelector('.key-usage[data-state="loaded"]')`);
  await panel.screenshot('keys-light');
  await setTheme('mono');
});

test('Usage: a range without requests says what to do', async () => {
  assert.equal((await sendJson(gateway, 'DELETE', '/history')).status, 200);
  await panel.show('usage', `!!document.querySelector("#usage-charts .empty-state")`);
  assert.equal(
    await panel.text('#usage-charts'),
    await panel.js(
      `return "No requests in the last " + ({ "1h": "hour", "24h": "24 hours" })[document.querySelector(".range-button.active").dataset.range] + ". Send one from Test Chat or any client."`,
    ),
  );
});

test('History: the key, surface and tokens, Show all, and Load older', async () => {
  const long = `start ${'x'.repeat(400)} end`;
  assert.equal(
    (await sendJson(gateway, 'POST', '/chat', { provider: 'ollama', model: 'auto', message: long })).status,
    200,
  );
  const made = await sendJson(gateway, 'POST', '/access-keys', { name: 'pager' });
  const pager = clientWith(made.body.key.key);
  for (let i = 0; i < 6; i++)
    await pager.chat.completions.create({
      model: 'ollama/llama3:8b',
      messages: [{ role: 'user', content: `page ${i}` }],
    });
  await waitForHistory(gateway, (e) => e.length >= 7);

  await panel.show('history', `document.querySelectorAll(".history-card").length > 0`);
  await panel.setValue('#history-limit', '5');
  await panel.until(
    `document.querySelectorAll(".history-card").length === 5 && !document.getElementById("history-older").hidden`,
    { what: 'five cards and Load older' },
  );
  const meta = await panel.text('.history-card .history-meta');
  assert.equal(meta, 'key pager · openai · 7 prompt + 3 completion tokens');
  await panel.setValue('#history-search', 'PAGER');
  assert.equal(await panel.text('#history-filter-summary'), '5 of 5 entries shown', "the search finds the key's name");
  await panel.setValue('#history-search', '');

  await panel.clickJs('#history-older');
  await panel.until(
    `document.querySelectorAll(".history-card").length === 7 && document.getElementById("history-older").hidden`,
    { what: 'the older entries after the first five' },
  );
  assert.equal(await panel.text('#history-older-result'), 'No older entries.');
  const last = '.history-card:last-child';
  assert.equal(await panel.text(`${last} .history-meta`), 'key local · panel · 7 prompt + 3 completion tokens');
  assert.equal((await panel.text(`${last} .history-section .history-text`)).length, 220);
  await panel.clickJs(`${last} .history-more[data-part="prompt"]`);
  assert.equal(await panel.text(`${last} .history-section .history-text`), long);
  assert.equal(
    await panel.js(
      `return document.querySelector(arguments[0]).querySelector(".history-more[data-part='prompt']")`,
      last,
    ),
    null,
  );

  // A date range after today hides every entry; clearing it shows them again.
  await panel.setValue('#history-from', '2999-01-01');
  assert.equal(await panel.text('#history-filter-summary'), '0 of 7 entries shown');
  await panel.setValue('#history-from', '');
  assert.equal(await panel.text('#history-filter-summary'), '7 of 7 entries shown');
});
