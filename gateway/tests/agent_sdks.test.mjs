// The agent SDKs' default OpenAI models speak the Responses API: the
// Agents SDK with one tool, and the AI SDK's openai(model) whole, streamed
// and in a tool round trip, each through the gateway to chat upstreams.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { createOpenAI } from '@ai-sdk/openai';
import { Agent, run, setDefaultOpenAIClient, setTracingDisabled, tool as agentTool } from '@openai/agents';
import { generateText, stepCountIs, streamText, tool } from 'ai';
import OpenAI from 'openai';
import { z } from 'zod';

import { startGateway } from './lib/gateway_process.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';
import { configureProvider, useProviders, waitForHealth } from './lib/chat_client.mjs';

let gw;
let openai;
const up = {};

// An agent's upstream: a call to the tool while the last message is the
// user's, a text with the tool's answer once it has one.
const weatherAgent = (body) => {
  const last = body.messages.at(-1);
  if (last.role === 'tool') return { pieces: [`It is ${last.content} there.`] };
  return { pieces: [], toolCalls: [{ name: 'weather', arguments: { city: 'Oslo' } }] };
};

before(async () => {
  up.ollama = await startFakeUpstream({ kind: 'ollama', models: ['llama3:8b'] });
  up.compat = await startFakeUpstream({ kind: 'openai', models: ['gpt-4o-mini'] });
  gw = await startGateway();
  await useProviders(gw, { ollama: { upstream: up.ollama } });
  await configureProvider(gw, 'compat', { type: 'openai', base_url: up.compat.baseUrl, enabled: true });
  await waitForHealth(gw, 'compat', 'online');
  openai = createOpenAI({ baseURL: `${gw.url}/v1`, apiKey: 'not-checked' });
  setTracingDisabled(true);
  setDefaultOpenAIClient(new OpenAI({ baseURL: `${gw.url}/v1`, apiKey: 'not-checked', maxRetries: 0 }));
});

after(async () => {
  await gw?.stop();
  for (const u of Object.values(up)) await u.close();
});

test('the Agents SDK default model runs an agent with one tool', async () => {
  up.compat.setBehaviour({ script: weatherAgent });
  try {
    const calls = [];
    const weather = agentTool({
      name: 'weather',
      description: 'The weather of a city',
      parameters: z.object({ city: z.string() }),
      execute: async ({ city }) => {
        calls.push(city);
        return 'cold';
      },
    });
    const agent = new Agent({
      name: 'forecaster',
      instructions: 'Answer with the weather.',
      model: 'compat/gpt-4o-mini',
      tools: [weather],
    });
    const result = await run(agent, 'Weather in Oslo?');
    assert.deepEqual(calls, ['Oslo']);
    assert.equal(result.finalOutput, 'It is cold there.');
  } finally {
    up.compat.setBehaviour({});
  }
});

test("the AI SDK's openai(model): generateText", async () => {
  const { text, usage, finishReason } = await generateText({
    model: openai('ollama/llama3:8b'),
    prompt: 'ai sdk hello',
  });
  assert.equal(text, 'Hello, world');
  assert.equal(finishReason, 'stop');
  assert.equal(usage.inputTokens, 7);
  assert.equal(usage.outputTokens, 3);
});

test("the AI SDK's openai(model): streamText", async () => {
  up.ollama.next({ pieces: ['str', 'eamed ', '\u00fc'] });
  const result = streamText({ model: openai('ollama/llama3:8b'), prompt: 'ai sdk stream' });
  let text = '';
  for await (const piece of result.textStream) text += piece;
  assert.equal(text, 'streamed \u00fc');
  assert.equal(await result.finishReason, 'stop');
});

test("the AI SDK's openai(model): a tool round trip", async () => {
  up.ollama.setBehaviour({ script: weatherAgent });
  try {
    const { text, steps } = await generateText({
      model: openai('ollama/llama3:8b'),
      prompt: 'Weather in Oslo?',
      tools: {
        weather: tool({
          description: 'The weather of a city',
          inputSchema: z.object({ city: z.string() }),
          execute: async () => 'cold',
        }),
      },
      stopWhen: stepCountIs(3),
    });
    assert.equal(text, 'It is cold there.');
    assert.equal(steps.length, 2);
    assert.deepEqual(steps[0].toolCalls[0].input, { city: 'Oslo' });
  } finally {
    up.ollama.setBehaviour({});
  }
});
