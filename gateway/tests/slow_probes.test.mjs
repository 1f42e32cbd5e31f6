// A provider whose model list drips a byte at a time, probed more often
// than a probe may last: the probes must not overlap, and the one that
// runs past its deadline (20 s) turns the provider "offline" with the
// reason, rather than leaving the last good state standing.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { waitUntil } from '../../tests/lib/wait.mjs';
import { makeDataDir, startGateway } from './lib/gateway_process.mjs';
import { configureProvider, getJson, waitForHealth } from './lib/chat_client.mjs';
import { openaiModelList, startRawUpstream } from './lib/raw_upstream.mjs';

let gw;
let up;
let dripping = false;
let listsInFlight = 0;
let mostListsAtOnce = 0;
const drips = new Set();

before(async () => {
  up = await startRawUpstream((request, socket) => {
    if (!dripping) return openaiModelList(['m']);
    listsInFlight += 1;
    mostListsAtOnce = Math.max(mostListsAtOnce, listsInFlight);
    socket.write('HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{');
    const drip = setInterval(() => socket.write(' '), 500);
    drips.add(drip);
    socket.on('close', () => {
      clearInterval(drip);
      drips.delete(drip);
      listsInFlight -= 1;
    });
    return undefined;
  });
  const dataDir = makeDataDir();
  fs.mkdirSync(path.join(dataDir, 'configs'));
  fs.writeFileSync(path.join(dataDir, 'configs', 'api_settings.json'), JSON.stringify({ health_interval_seconds: 5 }));
  gw = await startGateway({ dataDir, keepDataDir: false });
  for (const name of ['ollama', 'ollama_cloud', 'openai']) await configureProvider(gw, name, { enabled: false });
  await configureProvider(gw, 'drip', { type: 'openai', enabled: true, base_url: up.baseUrl });
  await waitForHealth(gw, 'drip', 'online');
});

after(async () => {
  for (const drip of drips) clearInterval(drip);
  await gw?.stop();
  fs.rmSync(gw?.dataDir ?? '', { recursive: true, force: true });
  await up?.close();
});

test('a probe past its deadline reports offline, and probes of one provider never overlap', async () => {
  const before = (await getJson(gw, '/dashboard')).body.providers.drip;
  assert.equal(before.status, 'online');
  dripping = true;
  let last;
  await waitUntil(
    async () => {
      last = (await getJson(gw, '/dashboard')).body.providers.drip;
      return last.status === 'offline';
    },
    { timeout: 45000, interval: 250, message: () => `the dripping provider to go offline; last ${JSON.stringify(last)}` },
  );
  assert.match(last.details.error, /longer than the overall limit of 20 s/);
  assert.notEqual(last.last_checked, before.last_checked);
  assert.equal(mostListsAtOnce, 1, 'probes of one provider overlapped');
});
