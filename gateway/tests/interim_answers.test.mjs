// An upstream that sends interim answers (100 Continue, 103 Early Hints)
// before its real one, on a kept-alive connection: each chat must get its
// own answer, never one left over from an earlier chat.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startGateway } from './lib/gateway_process.mjs';
import { configureProvider, sendJson, waitForHealth } from './lib/chat_client.mjs';
import { okJson, openaiModelList, startRawUpstream } from './lib/raw_upstream.mjs';

const INTERIM = 'HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n';

function completion(text) {
  return okJson({
    id: 'chatcmpl-raw',
    object: 'chat.completion',
    created: 1,
    model: 'm',
    choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
  });
}

function streamed(text) {
  const event = (delta, finish = null) =>
    `data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', created: 1, model: 'm', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
  const body = event({ content: text }) + event({}, 'stop') + 'data: [DONE]\n\n';
  return `HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
}

describe('interim answers from an upstream', () => {
  let gw;
  let up;

  before(async () => {
    up = await startRawUpstream((request) => {
      if (request.method === 'GET' && request.path === '/v1/models') return INTERIM + openaiModelList(['m']);
      const asked = request.json?.messages?.at(-1)?.content ?? '?';
      return INTERIM + (request.json?.stream ? streamed(`answer to ${asked}`) : completion(`answer to ${asked}`));
    });
    gw = await startGateway();
    for (const name of ['ollama', 'ollama_cloud', 'openai']) await configureProvider(gw, name, { enabled: false });
    await configureProvider(gw, 'raw', { type: 'openai', enabled: true, base_url: up.baseUrl });
    await waitForHealth(gw, 'raw', 'online');
  });

  after(async () => {
    await gw?.stop();
    await up?.close();
  });

  test('are skipped, and every chat gets its own answer over the kept-alive connection', async () => {
    const ask = async (i, stream) => {
      const res = await sendJson(gw, 'POST', '/v1/chat/completions', {
        model: 'raw/m',
        stream,
        messages: [{ role: 'user', content: `question ${i}` }],
      });
      assert.equal(res.status, 200, `chat ${i}: ${res.text}`);
      const text = stream ? res.text : res.body.choices[0].message.content;
      assert.match(text, new RegExp(`answer to question ${i}\\b`), `chat ${i}`);
      assert.doesNotMatch(text, /answer to question (?!\d)/);
      return text;
    };
    for (let i = 0; i < 8; i += 1) await ask(i, i % 2 === 1);
    await Promise.all([8, 9, 10, 11, 12, 13, 14, 15].map((i) => ask(i, i % 2 === 1)));
    assert.ok(up.connections < 16, `${up.connections} connections for 16 chats: none was reused`);
  });
});
