// Mixed load at concurrency 64: chats, streams, provider saves and history
// reads all at once. Nothing may fail, every chat must reach the history,
// and the gateway's memory must come back to where it was once the load is
// gone. Bounded by a count of operations, and cut short (still checked) at
// QZ_SOAK_SECONDS (60 by default) so that CI stays bounded on a slow build.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import { waitUntil } from '#test-lib/wait.mjs';
import { startGateway } from './lib/gateway_process.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';
import { configureProvider, getJson, sendJson, streamChat, useProviders } from './lib/chat_client.mjs';

const WORKERS = 64;
const OPS_PER_WORKER = Number(process.env.QZ_SOAK_OPS ?? 40);
const SECONDS = Number(process.env.QZ_SOAK_SECONDS ?? 60);

let gw;
let upstream;

const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

before(async () => {
  upstream = await startFakeUpstream({
    kind: 'ollama',
    models: ['llama3:8b'],
    behaviour: { pieces: (body) => Array.from({ length: 8 }, (_, i) => `${body.messages.at(-1).content}:${i} `) },
  });
  gw = await startGateway();
  await useProviders(gw, { ollama: { upstream } });
});

after(async () => {
  await gw?.stop();
  await upstream?.close();
});

// One operation of the mix; resolves with the number of chats it sent.
async function operation(worker, n) {
  const message = `w${worker}-${n}`;
  switch (n % 8) {
    case 0:
    case 1:
    case 2: {
      const res = await sendJson(gw, 'POST', '/chat', { provider: 'ollama', model: 'auto', message });
      assert.equal(res.status, 200, res.text);
      assert.ok(res.body.response.startsWith(`${message}:0`), res.text);
      return 1;
    }
    case 3:
    case 4:
    case 5: {
      const res = await streamChat(gw, { provider: 'ollama', model: 'auto', message });
      assert.equal(res.status, 200);
      assert.equal(res.broken, false);
      assert.ok(res.text.includes(`${message}:7`), res.text);
      return 1;
    }
    case 6:
      await configureProvider(gw, 'ollama', { enabled: true, base_url: upstream.baseUrl });
      return 0;
    default: {
      const res = await getJson(gw, '/history?limit=50');
      assert.equal(res.status, 200);
      return 0;
    }
  }
}

async function load(opsPerWorker, deadline) {
  let chats = 0;
  await Promise.all(
    Array.from({ length: WORKERS }, async (_, worker) => {
      for (let n = 0; n < opsPerWorker && Date.now() < deadline; n++) {
        const sent = await operation(worker, n); // read before adding: the workers interleave
        chats += sent;
      }
    }),
  );
  return chats;
}

async function totalChats() {
  const { body } = await getJson(gw, '/dashboard');
  return body.stats.total_chats;
}

test(`soak: ${WORKERS} concurrent clients, mixed chats, streams, saves and history reads`, async () => {
  const deadline = Date.now() + SECONDS * 1000;
  // A first round at full concurrency sets up buffers, every thread's
  // allocator arena and the database, so that the memory figure after it
  // is the steady state to come back to.
  let sent = await load(Math.ceil(OPS_PER_WORKER / 4), deadline);
  const startRss = rssKiB(gw.process.pid);
  sent += await load(OPS_PER_WORKER, deadline);

  // Every chat reaches the history (recording trails the answer by at
  // most one batch).
  await waitUntil(async () => (await totalChats()) === sent, {
    message: () => `the history to count ${sent} chats`,
  });

  // Memory comes back within 10 % of its start once the load is gone. A
  // sanitizer build keeps freed memory in quarantine on purpose, so the
  // figure means nothing there. The allocator hands freed pages back over
  // its decay time of 10 s, and only while the process allocates: each
  // check asks the gateway for its status, and the wait outlasts that time.
  if (process.env.QZ_GATEWAY_SANITIZED) return;
  await waitUntil(
    async () => {
      assert.equal((await getJson(gw, '/status')).status, 200);
      return rssKiB(gw.process.pid) <= startRss * 1.1;
    },
    {
      timeout: 30_000,
      message: (ok) => `RSS ${rssKiB(gw.process.pid)} KiB to come back within 10 % of ${startRss} KiB (${ok})`,
    },
  );
});
