// Fifty streams at once through the gateway, each with its own text, all
// delivered whole while the management surface keeps answering.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startGateway } from './lib/gateway_process.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';
import { getJson, streamChat, useProviders } from './lib/chat_client.mjs';
import { waitUntil } from '../../tests/lib/wait.mjs';

let gw;
let upstream;
const STREAMS = 50;
const PIECES = 20;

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
  upstream = await startFakeUpstream({ kind: 'ollama', models: ['llama3:8b'], behaviour: { pieces: (body) => piecesFor(body.messages[0].content), holdBeforeEnd: allOpen } });
  gw = await startGateway();
  await useProviders(gw, { ollama: { upstream } });
});

after(async () => {
  releaseAll();
  await gw?.stop();
  await upstream?.close();
});

test(`${STREAMS} concurrent streams are delivered intact while /status answers`, async () => {
  let streaming = true;
  let statusAnswers = 0;
  const poller = (async () => {
    while (streaming) {
      const res = await getJson(gw, '/status');
      assert.equal(res.status, 200);
      statusAnswers += 1;
    }
  })();
  const streams = Array.from({ length: STREAMS }, (_, i) => streamChat(gw, { provider: 'ollama', model: 'auto', message: `stream-${i}` }));
  await waitUntil(() => upstream.chatRequests().length === STREAMS, {
    timeout: 30_000,
    message: () => `all ${STREAMS} streams to reach the upstream (${upstream.chatRequests().length} did)`,
  });
  // Every stream is open now and waits on the upstream.
  assert.equal((await getJson(gw, '/status')).status, 200, '/status answers while every stream is open');
  releaseAll();
  const results = await Promise.all(streams);
  const answeredDuringStreams = statusAnswers;
  streaming = false;
  await poller;
  results.forEach((r, i) => {
    assert.equal(r.status, 200, `stream ${i}`);
    assert.equal(r.broken, false, `stream ${i}`);
    assert.equal(r.text, piecesFor(`stream-${i}`).join(''), `stream ${i}`);
  });
  assert.ok(answeredDuringStreams > 0, '/status answered while the streams ran');
});
