// Ollama's client libraries doing a tool round trip through the gateway's
// Ollama surface to an OpenAI-type upstream, which refuses tool results
// that do not name the call they answer, as OpenAI does. LangChain's
// ChatOllama sends results with neither an id nor the tool's name; the AI
// SDK's Ollama provider sends the call's id.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { ChatOllama } from '@langchain/ollama';
import { AIMessage, HumanMessage, ToolMessage } from '@langchain/core/messages';
import { generateText, stepCountIs, tool } from 'ai';
import { createOllama } from 'ollama-ai-provider-v2';
import { z } from 'zod';

import { startGateway } from './lib/gateway_process.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';
import { useProviders } from './lib/chat_client.mjs';

let gw;
let up;

before(async () => {
  up = await startFakeUpstream({ kind: 'openai', models: ['gpt-4o-mini'], checksToolCalls: true });
  gw = await startGateway();
  await useProviders(gw, { openai: { upstream: up } });
});

after(async () => {
  await gw?.stop();
  await up?.close();
});

// The upstream's view of the last round: each tool result with the
// arguments of the call its id names.
function pairedResults() {
  const { messages } = up.chatRequests().at(-1).body;
  const calls = new Map();
  for (const m of messages) for (const c of m.tool_calls ?? []) calls.set(c.id, JSON.parse(c.function.arguments));
  return messages.filter((m) => m.role === 'tool').map((m) => ({ content: m.content, call: calls.get(m.tool_call_id) }));
}

const weather = { Oslo: 'rain', Bergen: 'sun' };
const twoCalls = [
  { name: 'weather', arguments: { city: 'Oslo' } },
  { name: 'weather', arguments: { city: 'Bergen' } },
];

test('LangChain ChatOllama: results without id or name pair with the calls in order', async () => {
  const model = new ChatOllama({ baseUrl: gw.url, model: 'openai/gpt-4o-mini' }).bindTools([
    { type: 'function', function: { name: 'weather', description: 'The weather', parameters: { type: 'object', properties: { city: { type: 'string' } } } } },
  ]);
  up.next({ pieces: [], toolCalls: twoCalls });
  const asked = new HumanMessage('weather in Oslo and Bergen?');
  const called = await model.invoke([asked]);
  assert.deepEqual(called.tool_calls.map((c) => c.args.city), ['Oslo', 'Bergen']);

  up.next({ pieces: ['Rain in Oslo, sun in Bergen.'] });
  const results = called.tool_calls.map((c) => new ToolMessage({ tool_call_id: c.id, content: weather[c.args.city] }));
  const answer = await model.invoke([asked, new AIMessage({ content: '', tool_calls: called.tool_calls }), ...results]);
  assert.equal(answer.content, 'Rain in Oslo, sun in Bergen.');
  assert.deepEqual(pairedResults(), [
    { content: 'rain', call: { city: 'Oslo' } },
    { content: 'sun', call: { city: 'Bergen' } },
  ]);
});

test('AI SDK Ollama provider: results pair by the id it sends', async () => {
  const ollama = createOllama({ baseURL: `${gw.url}/api` });
  up.next({ pieces: [], toolCalls: twoCalls });
  up.next({ pieces: ['Rain in Oslo, sun in Bergen.'] });
  const result = await generateText({
    model: ollama('openai/gpt-4o-mini'),
    prompt: 'weather in Oslo and Bergen?',
    tools: {
      weather: tool({
        description: 'The weather',
        inputSchema: z.object({ city: z.string() }),
        execute: async ({ city }) => weather[city],
      }),
    },
    stopWhen: stepCountIs(3),
    maxRetries: 0,
  });
  assert.equal(result.text, 'Rain in Oslo, sun in Bergen.');
  assert.deepEqual(pairedResults(), [
    { content: 'rain', call: { city: 'Oslo' } },
    { content: 'sun', call: { city: 'Bergen' } },
  ]);
});
