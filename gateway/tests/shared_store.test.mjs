// Three gateways on one PostgreSQL store: what is made on one serves on
// the others, limits hold across them, and the history of all of them is
// one.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeDataDir, runGateway, startGateway } from './lib/gateway_process.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';
import { rawRequest } from './lib/raw_http.mjs';
import { getJson, sendJson, waitForHealth } from './lib/chat_client.mjs';
import { postgresSkipReason, startPostgres } from './lib/postgres.mjs';
import { waitUntil } from '../../tests/lib/wait.mjs';

const skip = postgresSkipReason();

const chat = (gw, key, message = 'hi') =>
  rawRequest(gw, {
    method: 'POST',
    path: '/v1/chat/completions',
    headers: key ? { authorization: `Bearer ${key}` } : {},
    body: { model: 'shared/llama3:8b', messages: [{ role: 'user', content: message }] },
    timeoutMs: 15000,
  });

describe('three gateways on one store', { skip: skip ?? false }, () => {
  let pg;
  let up;
  let root;
  let url;
  let keyFile;
  const gws = [];

  before(async () => {
    pg = await startPostgres();
    up = await startFakeUpstream({ kind: 'ollama', models: ['llama3:8b'] });
    root = makeDataDir('qz-shared-');
    keyFile = path.join(root, 'store.key');
    assert.equal((await runGateway(['store', 'new-key', keyFile])).code, 0);
    url = await pg.createDatabase();
    for (let i = 0; i < 3; ++i) {
      const dataDir = path.join(root, `gw${i}`);
      fs.mkdirSync(dataDir);
      gws.push(await startGateway({ dataDir, keepDataDir: true, args: ['--store', url, '--store-key-file', keyFile] }));
    }
  });
  after(async () => {
    for (const gw of gws) await gw.stop();
    await up?.close();
    await pg?.stop();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  test('a provider saved on one serves chats on the others', async () => {
    const saved = await sendJson(gws[0], 'POST', '/providers/shared', { type: 'ollama', base_url: up.baseUrl });
    assert.equal(saved.status, 200, saved.text);
    for (const gw of gws.slice(1)) {
      await waitForHealth(gw, 'shared', 'online');
      const res = await chat(gw, null);
      assert.equal(res.status, 200, res.text);
    }
  });

  test('a key made on one, by the API or the keys command, works on the others within 1 s', async () => {
    const made = await sendJson(gws[0], 'POST', '/access-keys', { name: 'by-api' });
    assert.equal(made.status, 201, made.text);
    const apiKey = made.body.key.key;
    const cmd = await runGateway(['keys', 'create', 'by-command', '--store', url, '--store-key-file', keyFile]);
    assert.equal(cmd.code, 0, cmd.stderr);
    const commandKey = /qzk_[A-Za-z0-9_-]+/.exec(cmd.stdout)[0];
    const listed = await runGateway(['keys', 'list', '--store', url, '--store-key-file', keyFile]);
    assert.match(listed.stdout, /by-api/);
    assert.ok(!listed.stdout.includes(apiKey), 'the key itself is never listed');
    for (const gw of gws.slice(1)) {
      for (const key of [apiKey, commandKey]) {
        await waitUntil(async () => (await getJson(gw, '/access-keys')).body.keys?.length >= 2, {
          timeout: 1000,
          message: 'the keys to reach every gateway',
        });
        await sendJson(gw, 'POST', '/api-settings', { require_access_key: 'always' });
        const ok = await chat(gw, key);
        assert.equal(ok.status, 200, ok.text);
        assert.equal((await chat(gw, 'qzk_wrong')).status, 401);
      }
    }
    await sendJson(gws[0], 'POST', '/api-settings', { require_access_key: 'auto' });
    await waitUntil(async () => (await getJson(gws[2], '/api-settings')).body.require_access_key === 'auto', {
      timeout: 1000,
      message: 'the shared setting to reach the third gateway',
    });
  });

  test('rpm 10 admits exactly 10 of 30 parallel requests over the three', async () => {
    const made = await sendJson(gws[1], 'POST', '/access-keys', { name: 'rpm10', rpm: 10 });
    assert.equal(made.status, 201, made.text);
    const key = made.body.key.key;
    for (const gw of gws) {
      await waitUntil(async () => (await getJson(gw, '/access-keys')).body.keys?.some((k) => k.name === 'rpm10'), {
        timeout: 1000,
        message: 'the rpm key on every gateway',
      });
    }
    const answers = await Promise.all(Array.from({ length: 30 }, (_, i) => chat(gws[i % 3], key, `n${i}`)));
    const statuses = answers.map((a) => a.status);
    assert.equal(statuses.filter((s) => s === 200).length, 10, JSON.stringify(statuses));
    assert.equal(statuses.filter((s) => s === 429).length, 20, JSON.stringify(statuses));
  });

  test('the history of all three is listed by any', async () => {
    const marks = [];
    for (let i = 0; i < 3; ++i) {
      marks.push(`from-gateway-${i}`);
      assert.equal((await chat(gws[i], null, marks[i])).status, 200);
    }
    for (const gw of gws) {
      await waitUntil(
        async () => {
          const h = await getJson(gw, '/history?limit=200');
          const prompts = JSON.stringify(h.body);
          return marks.every((m) => prompts.includes(m));
        },
        { message: 'every gateway to list the chats of all three' },
      );
    }
  });

  test('/status names the store, online', async () => {
    const status = await getJson(gws[2], '/status');
    assert.equal(status.body.store?.status, 'online', status.text);
  });

  test('the database stopped and started in a burst: no chat fails, the history is whole', async () => {
    const marks = Array.from({ length: 30 }, (_, i) => `burst-${i}`);
    const first = await Promise.all(marks.slice(0, 10).map((m, i) => chat(gws[i % 3], null, m)));
    pg.stopNow();
    await waitUntil(async () => (await getJson(gws[0], '/status')).body.store?.status === 'degraded', {
      message: 'the store to show degraded',
    });
    const refused = await sendJson(gws[0], 'POST', '/api-settings', { history_retention: 5000 });
    assert.equal(refused.status, 503, refused.text);
    assert.match(refused.text, /cannot be reached/);
    const during = await Promise.all(marks.slice(10, 20).map((m, i) => chat(gws[i % 3], null, m)));
    await pg.restart();
    await waitUntil(async () => (await getJson(gws[0], '/status')).body.store?.status === 'online', {
      timeout: 15000,
      message: 'the store to be back',
    });
    const later = await Promise.all(marks.slice(20).map((m, i) => chat(gws[i % 3], null, m)));
    for (const a of [...first, ...during, ...later]) assert.equal(a.status, 200, a.text);
    await waitUntil(
      async () => {
        const text = JSON.stringify((await getJson(gws[1], '/history?limit=500')).body);
        return marks.every((m) => text.includes(`"${m}"`));
      },
      { timeout: 15000, message: 'every chat of the burst in the history' },
    );
  });
});
