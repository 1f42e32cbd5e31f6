// The real Codex CLI, run headless (`codex exec`) with a throwaway
// CODEX_HOME and folder, completing one agent turn through the gateway's
// Responses API: a scripted upstream asks for the shell tool Codex offers
// to read a file in the folder, then answers with what it read. Once each
// through an OpenAI-type upstream (translated), an Ollama-type one and one
// that speaks the Responses API natively.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { spawnGroup } from '#test-lib/processes.mjs';
import { REPO_ROOT } from '#test-lib/rig.mjs';
import { withTimeout } from '#test-lib/wait.mjs';
import { startGateway } from './lib/gateway_process.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';
import { configureProvider, useProviders, waitForHealth, waitForHistory } from './lib/chat_client.mjs';

const CODEX = path.join(REPO_ROOT, 'node_modules/@openai/codex/bin/codex.js');
const TURN_MS = 90_000;
const MARKER = 'PURPLE-42';
const FOUND = /FOUND-(PURPLE-\d+)/;

let gw;
const up = {};
const dirs = [];

// The tool output's marker, as the final text; or the call that reads it.
const answer = (toolOutput) => ({ pieces: [`FOUND-${String(toolOutput).match(/PURPLE-\d+/)?.[0] ?? 'nothing'}`] });
const readNotes = { pieces: [], toolCalls: [{ name: 'exec_command', arguments: { cmd: 'cat notes.txt' } }] };

// A chat upstream (OpenAI's or Ollama's shape).
const chatAgent = (body) => {
  const last = body.messages.at(-1);
  return last.role === 'tool' ? answer(last.content) : readNotes;
};
// A Responses API upstream.
const responsesAgent = (body) => {
  const last = Array.isArray(body.input) ? body.input.at(-1) : null;
  return last?.type === 'function_call_output' ? answer(last.output) : readNotes;
};

before(async () => {
  up.compat = await startFakeUpstream({ kind: 'openai', models: ['coder'], behaviour: { script: chatAgent } });
  up.ollama = await startFakeUpstream({ kind: 'ollama', models: ['coder'], behaviour: { script: chatAgent } });
  up.native = await startFakeUpstream({ kind: 'openai', models: ['coder'], behaviour: { script: responsesAgent } });
  gw = await startGateway();
  await useProviders(gw, { ollama: { upstream: up.ollama }, openai: { upstream: up.native } });
  await configureProvider(gw, 'compat', { type: 'openai', base_url: up.compat.baseUrl, enabled: true });
  await waitForHealth(gw, 'compat', 'online');
});

after(async () => {
  await gw?.stop();
  for (const u of Object.values(up)) await u.close();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

function throwaway(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  dirs.push(dir);
  return dir;
}

// One `codex exec` turn against the gateway; its output once it exits.
async function codexTurn(model) {
  const home = throwaway('qz-codex-home-');
  const work = throwaway('qz-codex-work-');
  fs.writeFileSync(path.join(work, 'notes.txt'), `the marker is ${MARKER}\n`);
  // Codex's web search is a built-in tool, which a translated target
  // cannot offer: switched off, as a user of local models would.
  fs.writeFileSync(
    path.join(home, 'config.toml'),
    [
      `model = "${model}"`,
      'model_provider = "gw"',
      'approval_policy = "never"',
      'sandbox_mode = "read-only"',
      'check_for_update_on_startup = false',
      'web_search = "disabled"',
      '[analytics]',
      'enabled = false',
      '[model_providers.gw]',
      'name = "gateway"',
      `base_url = "${gw.url}/v1"`,
      'env_key = "GW_API_KEY"',
      'wire_api = "responses"',
      '',
    ].join('\n'),
  );
  const codex = spawnGroup(
    process.execPath,
    [CODEX, 'exec', '--skip-git-repo-check', '--color', 'never', 'What is the marker in notes.txt?'],
    {
      cwd: work,
      env: { ...process.env, CODEX_HOME: home, HOME: home, GW_API_KEY: 'not-checked' },
    },
  );
  try {
    const { code } = await withTimeout(codex.exited, TURN_MS, 'codex exec to finish its turn');
    return { code, output: codex.output() };
  } finally {
    await codex.stop();
  }
}

for (const [label, model, upstream] of [
  ['an OpenAI-type upstream, translated', 'compat/coder', 'compat'],
  ['an Ollama-type upstream', 'ollama/coder', 'ollama'],
  ['a native Responses upstream', 'openai/coder', 'native'],
]) {
  test(`codex exec completes a turn with a shell call through ${label}`, async () => {
    const before = up[upstream].requests.length;
    const { code, output } = await codexTurn(model);
    assert.equal(code, 0, output);
    assert.equal(output.match(FOUND)?.[1], MARKER, output);
    // Two calls upstream: the one that asked for the tool, and the one
    // that answered with what it read.
    const calls = up[upstream].requests.slice(before).filter((r) => r.method === 'POST');
    assert.equal(calls.length, 2, JSON.stringify(calls.map((c) => c.path)));
    if (upstream === 'native') {
      assert.ok(calls.every((c) => c.path === '/v1/responses' && c.body.model === 'coder'));
    }
    await waitForHistory(
      gw,
      (e) =>
        e.filter((x) => x.model === 'coder' && x.provider === (upstream === 'native' ? 'openai' : upstream)).length >=
        2,
    );
  });
}
