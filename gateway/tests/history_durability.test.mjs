// What the history store acknowledges stays so: text with a NUL is kept
// whole, a cleared history stays cleared through a hard kill, and a disk
// that was full and has room again is reported healthy once a write works.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { waitUntil } from '../../tests/lib/wait.mjs';
import { makeDataDir, startGateway } from './lib/gateway_process.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';
import { getJson, sendJson, useProviders, waitForHealth, waitForHistory } from './lib/chat_client.mjs';

describe('the history store', () => {
  let upstream;
  before(async () => {
    upstream = await startFakeUpstream({ kind: 'ollama', models: ['llama3:8b'] });
  });
  after(async () => upstream?.close());

  test('keeps a prompt and reply with a NUL whole, also after a restart', async () => {
    const dataDir = makeDataDir();
    let gw = await startGateway({ dataDir });
    try {
      await useProviders(gw, { ollama: { upstream } });
      upstream.next({ pieces: ['re\u0000ply', ' tail'] });
      const res = await sendJson(gw, 'POST', '/chat', { provider: 'ollama', model: 'auto', message: 'one\u0000two' });
      assert.equal(res.status, 200, res.text);
      await waitForHistory(gw, (entries) => entries.length === 1);
      await gw.stop();
      gw = await startGateway({ dataDir });
      const [entry] = (await getJson(gw, '/history')).body.entries;
      assert.equal(entry.prompt, 'one\u0000two');
      assert.equal(entry.response, 're\u0000ply tail');
    } finally {
      await gw.stop();
      fs.rmSync(dataDir, { recursive: true, force: true });
    }
  });

  test('answers "History cleared" only once the rows are gone from the disk', async () => {
    const dataDir = makeDataDir();
    let gw = await startGateway({ dataDir });
    try {
      await useProviders(gw, { ollama: { upstream } });
      for (let round = 0; round < 3; round += 1) {
        await waitForHealth(gw, 'ollama', 'online'); // its models are known again after a restart
        for (let i = 0; i < 5; i += 1) {
          const res = await sendJson(gw, 'POST', '/chat', { provider: 'ollama', model: 'auto', message: `m${i}` });
          assert.equal(res.status, 200, res.text);
        }
        await gw.stop(); // everything queued is written
        gw = await startGateway({ dataDir });
        assert.equal((await getJson(gw, '/history')).body.entries.length, 5);
        const cleared = await sendJson(gw, 'DELETE', '/history');
        assert.equal(cleared.status, 200, cleared.text);
        assert.equal(cleared.body.message, 'History cleared.');
        await gw.kill(); // at once, with nothing of a normal stop
        gw = await startGateway({ dataDir });
        assert.deepEqual((await getJson(gw, '/history')).body.entries, [], `round ${round}: the rows came back`);
        assert.equal((await getJson(gw, '/dashboard')).body.stats.total_chats, 0);
      }
    } finally {
      await gw.stop();
      fs.rmSync(dataDir, { recursive: true, force: true });
    }
  });

  test('is reported failing while the disk is full and healthy after the next good write', async (t) => {
    const mountPoint = makeDataDir('qz-gateway-tmpfs-');
    const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=8m', 'tmpfs', mountPoint], { encoding: 'utf8' });
    if (mounted.status !== 0) {
      fs.rmSync(mountPoint, { recursive: true, force: true });
      t.skip(`cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN): ${(mounted.stderr || mounted.error?.message || '').trim()}`);
      return;
    }
    const dataDir = path.join(mountPoint, 'data');
    const filler = path.join(mountPoint, 'filler');
    let gw;
    try {
      gw = await startGateway({ dataDir });
      await useProviders(gw, { ollama: { upstream } });
      const chat = async (message) =>
        assert.equal((await sendJson(gw, 'POST', '/chat', { provider: 'ollama', model: 'auto', message })).status, 200);
      const historyStore = async () => (await getJson(gw, '/dashboard')).body.services.history_store;
      await chat('before the disk fills');
      await waitUntil(async () => (await historyStore()).status === 'online', { message: 'a healthy history store' });

      // Fill the disk to the last byte.
      const fd = fs.openSync(filler, 'w');
      const block = Buffer.alloc(64 * 1024);
      try {
        for (;;) fs.writeSync(fd, block);
      } catch (err) {
        assert.equal(err.code, 'ENOSPC');
      }
      let tail = block.subarray(0, 4096);
      while (tail.length > 0) {
        try {
          fs.writeSync(fd, tail);
        } catch {
          tail = tail.subarray(0, tail.length >> 1);
        }
      }
      fs.closeSync(fd);

      let last;
      await waitUntil(
        async () => {
          await chat('x'.repeat(200 * 1024));
          last = await historyStore();
          return last.status === 'error';
        },
        { message: () => `the history store to report the full disk; last ${JSON.stringify(last)}` },
      );
      assert.match(last.description, /Chat history cannot be written: (database or disk is full|disk I\/O error)/);

      fs.rmSync(filler);
      await chat('after the disk has room again');
      await waitUntil(
        async () => {
          last = await historyStore();
          return last.status === 'online';
        },
        { message: () => `the history store to be healthy again; last ${JSON.stringify(last)}` },
      );
      await waitForHistory(gw, (entries) => entries.some((e) => e.prompt === 'after the disk has room again'));
    } finally {
      await gw?.stop();
      spawnSync('umount', [mountPoint]);
      fs.rmSync(mountPoint, { recursive: true, force: true });
    }
  });
});
