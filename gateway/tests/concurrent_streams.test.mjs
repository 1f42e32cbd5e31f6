// Fifty streams at once through the gateway, each with its own text, all
// delivered whole while, at the same time, settings are saved, the history
// is read, /status is polled and one more client walks away mid-stream. The
// thread-sanitized build runs this test to find races between those paths.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startGateway } from './lib/gateway_process.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';
import { configureProvider, getJson, sendJson, streamChat, useProviders, waitForHistory } from './lib/chat_client.mjs';
import { waitUntil } from '#test-lib/wait.mjs';

let gw;
let upstream;
const STREAMS = 50;
const PIECES = 20;
const LEAVER = 'stream-that-leaves';
// A sanitized gateway runs several times slower; the waits only bound a
// hang, they do not time anything.
const WAIT_MS = process.env.QZ_GATEWAY_SANITIZED ? 120_000 : 30_000;

// Each reply is made of the message it answers, so that a piece that went
// to the wrong client would show.
const piecesFor = (message) => Array.from({ length: PIECES }, (_, i) => `${message}:${i}\u00b7 `);

// Every reply holds before its end until the test lets them all go, so that
// all the streams are open at the same time.
let releaseAll;
const allOpen = new Promise((resolve) => {
  releaseAll = resolve;
});

before(async () => {
  upstream = await startFakeUpstream({
    kind: 'ollama',
    models: ['llama3:8b'],
    behaviour: { pieces: (body) => piecesFor(body.messages[0].content), holdBeforeEnd: allOpen },
  });
  gw = await startGateway();
  await useProviders(gw, { ollama: { upstream } });
});

after(async () => {
  releaseAll();
  await gw?.stop();
  await upstream?.close();
});

// Saves of every store and reads of the history and the status, one after
// the other, until `running()` turns false; each must answer 200. `counts`
// tells how many of each kind have answered so far.
async function managementLoad(counts, running) {
  for (let n = 0; running(); n += 1) {
    let res;
    switch (n % 5) {
      case 0:
        await configureProvider(gw, 'ollama', { enabled: true, base_url: upstream.baseUrl });
        counts.saves += 1;
        break;
      case 1:
        res = await sendJson(gw, 'POST', '/routing', {
          name: `busy rule ${n % 7}`,
          priority: n % 10,
          match_type: 'keyword',
          keyword: 'nothing-sent-matches',
          provider: 'ollama',
          model: 'llama3:8b',
        });
        assert.equal(res.status, 200, res.text);
        counts.saves += 1;
        break;
      case 2:
        res = await sendJson(gw, 'POST', '/api-settings', { chat_deadline_seconds: 600 + (n % 3) });
        assert.equal(res.status, 200, res.text);
        counts.saves += 1;
        break;
      case 3:
        res = await getJson(gw, '/history?limit=100');
        assert.equal(res.status, 200);
        assert.ok(Array.isArray(res.body.entries));
        counts.historyReads += 1;
        break;
      default:
        res = await getJson(gw, '/status');
        assert.equal(res.status, 200);
        counts.statusAnswers += 1;
    }
  }
}

test(`${STREAMS} concurrent streams are delivered intact during saves, history reads and a client that leaves`, async () => {
  let streaming = true;
  const counts = { saves: 0, historyReads: 0, statusAnswers: 0 };
  const background = managementLoad(counts, () => streaming);

  const streams = Array.from({ length: STREAMS }, (_, i) =>
    streamChat(gw, { provider: 'ollama', model: 'auto', message: `stream-${i}` }),
  );
  // One more client reads the first piece of its answer and goes away while
  // every other stream is held open.
  const controller = new AbortController();
  const disconnectsBefore = upstream.disconnects;
  const leaver = streamChat(
    gw,
    { provider: 'ollama', model: 'auto', message: LEAVER },
    { signal: controller.signal, onPiece: () => controller.abort() },
  );
  await assert.rejects(leaver);

  await waitUntil(() => upstream.chatRequests().length === STREAMS + 1, {
    timeout: WAIT_MS,
    message: () => `all ${STREAMS + 1} streams to reach the upstream (${upstream.chatRequests().length} did)`,
  });
  // The gateway gives up the upstream request of the client that left.
  assert.ok((await upstream.waitForDisconnect(disconnectsBefore, WAIT_MS)) > disconnectsBefore);
  // Every other stream is open now and waits on the upstream, while each
  // kind of save and read gets its turn.
  const roundDone = () => Object.values(counts).every((c) => c > 0);
  await waitUntil(roundDone, {
    timeout: WAIT_MS,
    message: () => `a save and a read of each kind while the streams are open (${JSON.stringify(counts)})`,
  });
  releaseAll();
  const results = await Promise.all(streams);
  streaming = false;
  await background;

  results.forEach((r, i) => {
    assert.equal(r.status, 200, `stream ${i}`);
    assert.equal(r.broken, false, `stream ${i}`);
    assert.equal(r.text, piecesFor(`stream-${i}`).join(''), `stream ${i}`);
  });

  // Every stream is recorded, the one that left as not successful with the
  // part it was sent.
  const entries = await waitForHistory(gw, (e) => e.length >= STREAMS + 1, WAIT_MS);
  for (let i = 0; i < STREAMS; i += 1) {
    const entry = entries.find((x) => x.prompt === `stream-${i}`);
    assert.ok(entry, `stream-${i} is in the history`);
    assert.equal(entry.success, true, `stream-${i}`);
    assert.equal(entry.response, piecesFor(`stream-${i}`).join(''), `stream-${i}`);
  }
  const left = entries.find((x) => x.prompt === LEAVER);
  assert.ok(left, 'the client that left is in the history');
  assert.equal(left.success, false);
  assert.match(left.response, new RegExp(`^${LEAVER}:0`));
});
