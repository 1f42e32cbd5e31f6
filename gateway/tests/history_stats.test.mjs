// Every chat, on every surface and with every outcome, lands in the history
// and in the dashboard's statistics; DELETE /history clears both.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startGateway } from './lib/gateway_process.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';
import { getJson, sendJson, streamChat, useProviders, waitForHistory } from './lib/chat_client.mjs';

let gw;
let upstream;

before(async () => {
  upstream = await startFakeUpstream({ kind: 'ollama', models: ['llama3:8b'] });
  gw = await startGateway();
  await useProviders(gw, { ollama: { upstream } });
});

after(async () => {
  await gw?.stop();
  await upstream?.close();
});

test('history and statistics after a mix of outcomes, then DELETE /history', async () => {
  const ok1 = await sendJson(gw, 'POST', '/chat', { provider: 'auto', model: 'auto', message: 'one' });
  assert.equal(ok1.status, 200, ok1.text);
  const ok2 = await streamChat(gw, { provider: 'ollama', model: 'auto', message: 'two' });
  assert.equal(ok2.text, 'Hello, world');
  const ok3 = await sendJson(gw, 'POST', '/v1/chat/completions', {
    model: 'ollama/llama3:8b',
    messages: [{ role: 'user', content: 'three' }],
  });
  assert.equal(ok3.status, 200, ok3.text);

  upstream.next({ status: 500, errorMessage: 'boom' });
  const failed = await sendJson(gw, 'POST', '/chat', { provider: 'ollama', model: 'auto', message: 'four' });
  assert.equal(failed.status, 502);
  assert.equal(failed.body.success, false);
  assert.match(failed.body.error, /HTTP 500: boom/);

  const unknown = await sendJson(gw, 'POST', '/chat', { provider: 'nope', model: 'auto', message: 'five' });
  assert.equal(unknown.status, 400);
  assert.match(unknown.body.error, /Unknown provider "nope"/);
  const disabled = await streamChat(gw, { provider: 'openai', model: 'auto', message: 'six' });
  assert.equal(disabled.status, 400);
  assert.match(disabled.json.error, /disabled/);

  upstream.next({ pieces: ['half ', 'never'], breakAfter: 1 });
  const broken = await streamChat(gw, { provider: 'auto', model: 'auto', message: 'seven' });
  assert.equal(broken.broken, true);

  const bad = await sendJson(gw, 'POST', '/chat', { provider: 'auto', model: 'auto', message: 7 });
  assert.equal(bad.status, 400);
  assert.match(bad.body.error, /"message"/);

  // The stream's record is made once its body has ended, so wait for it.
  const entries = await waitForHistory(gw, (e) => e.length >= 7);
  assert.equal(entries.length, 7, 'a body that is not a chat is not recorded');
  const byPrompt = Object.fromEntries(entries.map((e) => [e.prompt, e]));
  const expect = {
    one: { success: true, provider: 'ollama', model: 'llama3:8b', response: 'Hello, world', surface: 'panel' },
    two: { success: true, provider: 'ollama', model: 'llama3:8b', response: 'Hello, world', surface: 'panel' },
    three: { success: true, provider: 'ollama', model: 'llama3:8b', response: 'Hello, world', surface: 'openai' },
    four: { success: false, provider: 'ollama', response: '', surface: 'panel' },
    five: { success: false, provider: 'nope', response: '', surface: 'panel' },
    six: { success: false, provider: 'openai', response: '', surface: 'panel' },
    seven: { success: false, provider: 'ollama', response: 'half ', surface: 'panel' },
  };
  for (const [prompt, want] of Object.entries(expect)) {
    const e = byPrompt[prompt];
    assert.ok(e, `no history entry for ${prompt}`);
    for (const [k, v] of Object.entries(want)) assert.equal(e[k], v, `${prompt}.${k}`);
    assert.equal(e.success, e.error === '', `${prompt}: an error exactly when failed`);
    assert.match(e.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/);
    assert.equal(typeof e.latency_ms, 'number');
    assert.equal(e.route_rule, '');
  }
  assert.equal(entries[0].prompt, 'seven', 'newest first');
  const ids = entries.map((e) => e.id);
  assert.deepEqual(
    ids,
    [...ids].sort((a, b) => b - a),
    'ids fall from the newest',
  );

  const limited = await getJson(gw, '/history?limit=2');
  assert.deepEqual(
    limited.body.entries.map((e) => e.prompt),
    ['seven', 'six'],
  );

  const { body: dash } = await getJson(gw, '/dashboard');
  assert.equal(dash.stats.total_chats, 7);
  assert.equal(dash.stats.successful_chats, 3);
  assert.equal(dash.stats.failed_chats, 4);
  assert.equal(dash.stats.success_rate, 42.9);
  assert.ok(Number.isInteger(dash.stats.average_latency_ms));

  const cleared = await sendJson(gw, 'DELETE', '/history');
  assert.equal(cleared.status, 200);
  assert.equal(cleared.body.success, true);
  assert.deepEqual((await getJson(gw, '/history')).body.entries, []);
  const { body: emptied } = await getJson(gw, '/dashboard');
  assert.equal(emptied.stats.total_chats, 0);
  assert.equal(emptied.stats.failed_chats, 0);

  await sendJson(gw, 'POST', '/chat', { provider: 'auto', model: 'auto', message: 'after clearing' });
  const again = (await getJson(gw, '/history')).body.entries;
  assert.deepEqual(
    again.map((e) => e.prompt),
    ['after clearing'],
  );
  assert.equal((await getJson(gw, '/dashboard')).body.stats.total_chats, 1);
});
