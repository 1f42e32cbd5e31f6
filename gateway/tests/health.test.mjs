// Provider health as the monitor sees it, through GET /providers/{p}/test,
// /dashboard and the model registry behind GET /models and /v1/models.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startGateway } from './lib/gateway_process.mjs';
import { freePort } from '#test-lib/ports.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';
import { configureProvider, getJson, waitForHealth, waitForLog } from './lib/chat_client.mjs';

let gw;
const up = {};

before(async () => {
  up.ollama = await startFakeUpstream({ kind: 'ollama', models: ['llama3:8b', 'qwen2:1.5b', 'phi3:mini'] });
  up.openai = await startFakeUpstream({ kind: 'openai', models: ['gpt-4o'], apiKey: 'sk-right' });
  gw = await startGateway();
});

after(async () => {
  await gw?.stop();
  for (const u of Object.values(up)) await u.close();
});

test('online, error_http_401, offline and disabled', async () => {
  await configureProvider(gw, 'ollama', { enabled: true, base_url: up.ollama.baseUrl });
  await configureProvider(gw, 'openai', { enabled: true, base_url: up.openai.baseUrl, api_key: 'sk-wrong-0123456789' });
  const dead = await freePort();
  await configureProvider(gw, 'down', { type: 'ollama', enabled: true, base_url: `http://127.0.0.1:${dead}` });

  const online = await waitForHealth(gw, 'ollama', 'online');
  assert.equal(online.success, true);
  assert.equal(online.error, '');
  assert.deepEqual(online.details, { status: '3 models' });

  const unauthorised = await waitForHealth(gw, 'openai', 'error_http_401');
  assert.equal(unauthorised.success, false);
  assert.match(unauthorised.error, /401/);
  assert.equal(up.openai.requests.at(-1).headers.authorization, 'Bearer sk-wrong-0123456789');
  // The upstream echoed the key; it must not come back, nor reach the log.
  assert.ok(!unauthorised.error.includes('0123456789'), unauthorised.error);
  const providerLog = await waitForLog(gw, 'provider', [/error_http_401/]);
  assert.ok(!providerLog.includes('0123456789'));

  const offline = await waitForHealth(gw, 'down', 'offline');
  assert.equal(offline.success, false);
  assert.notEqual(offline.error, '');

  const disabled = await waitForHealth(gw, 'ollama_cloud', 'disabled');
  assert.equal(disabled.success, false);

  const { body: dash } = await getJson(gw, '/dashboard');
  assert.equal(dash.providers.ollama.status, 'online');
  assert.equal(typeof dash.providers.ollama.latency_ms, 'number');
  assert.match(dash.providers.ollama.last_checked, /Z$/);
  assert.equal(dash.providers.openai.status, 'error_http_401');
  assert.equal(dash.providers.down.status, 'offline');
  assert.equal(dash.providers.ollama_cloud.status, 'disabled');
  for (const service of ['history_store', 'health_monitor']) assert.ok(dash.services[service], `service ${service}`);

  // Only reachable providers' models are listed.
  const { body: models } = await getJson(gw, '/models');
  assert.deepEqual(
    models.models.map((m) => `${m.provider}/${m.name}`),
    ['ollama/llama3:8b', 'ollama/qwen2:1.5b', 'ollama/phi3:mini'],
  );
  assert.equal(models.models[0].size, 1_000_000_000);
  assert.equal(models.models[0].modified_at, '2024-05-01T10:00:00Z');
});

test('fixing the key brings the provider and its models in', async () => {
  await configureProvider(gw, 'openai', { api_key: 'sk-right' });
  await waitForHealth(gw, 'openai', 'online');
  const { body } = await getJson(gw, '/models');
  const openai = body.models.filter((m) => m.provider === 'openai');
  assert.deepEqual(
    openai.map((m) => m.name),
    ['gpt-4o'],
  );
  assert.equal(openai[0].size, null);
  const v1 = await getJson(gw, '/v1/models');
  assert.equal(v1.body.object, 'list');
  assert.ok(v1.body.data.some((m) => m.id === 'openai/gpt-4o' && m.owned_by === 'openai'));
});

test('a list error and an upstream that went away drop the models', async () => {
  up.ollama.setListStatus(500);
  const failing = await waitForHealth(gw, 'ollama', 'error_http_500');
  assert.match(failing.error, /HTTP 500/);
  up.ollama.setListStatus(200);
  await waitForHealth(gw, 'ollama', 'online');

  await up.openai.close();
  await waitForHealth(gw, 'openai', 'offline');
  const { body } = await getJson(gw, '/models');
  assert.ok(body.models.every((m) => m.provider === 'ollama'));

  await configureProvider(gw, 'ollama', { enabled: false });
  await waitForHealth(gw, 'ollama', 'disabled');
  assert.deepEqual((await getJson(gw, '/models')).body.models, []);
});

test('testing an unknown provider is a 404', async () => {
  const res = await getJson(gw, '/providers/nope/test');
  assert.equal(res.status, 404);
  assert.equal(res.body.success, false);
});
