// The real Claude Code CLI, run headless against the gateway: one agent
// turn (a file read with its Read tool, then a final answer) through an
// OpenAI-type, an Ollama-type and an Anthropic-type upstream.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';

import { withTimeout } from '../../tests/lib/wait.mjs';
import { startGateway } from './lib/gateway_process.mjs';
import { startFakeUpstream } from './lib/fake_upstream.mjs';
import { useProviders } from './lib/chat_client.mjs';

const require = createRequire(import.meta.url);
const RUN_TIMEOUT_MS = 120000;

// The CLI ships as a native binary in a package per platform.
function claudeBinary() {
  const arch = os.arch() === 'arm64' ? 'arm64' : 'x64';
  const pkg = path.dirname(require.resolve(`@anthropic-ai/claude-code-linux-${arch}/package.json`));
  return path.join(pkg, 'claude');
}

let gw;
let folder;
const up = {};

// The turn a scripted upstream plays: with tools offered and the user
// speaking last, a call to Read on the notes; after the tool's result, a
// final text holding what the file said. Side calls without tools get a
// plain answer.
function lastTurn(kind, body) {
  const messages = body?.messages ?? [];
  const last = messages.at(-1);
  if (!last) return 'user';
  if (kind === 'anthropic') {
    const blocks = Array.isArray(last.content) ? last.content : [];
    return blocks.some((b) => b.type === 'tool_result') ? 'tool' : 'user';
  }
  return last.role === 'tool' ? 'tool' : 'user';
}

function toolResultText(kind, body) {
  const last = body.messages.at(-1);
  if (kind !== 'anthropic') return String(last.content);
  const result = last.content.find((b) => b.type === 'tool_result');
  return typeof result.content === 'string' ? result.content : result.content.map((b) => b.text ?? '').join('');
}

function offersRead(body) {
  return (body?.tools ?? []).some((t) => (t.name ?? t.function?.name) === 'Read');
}

function script(kind) {
  return {
    toolCalls: (body) =>
      offersRead(body) && lastTurn(kind, body) === 'user' ? [{ name: 'Read', arguments: { file_path: path.join(folder, 'notes.txt') } }] : null,
    pieces: (body) => {
      if (offersRead(body) && lastTurn(kind, body) === 'user') return [];
      if (lastTurn(kind, body) === 'tool') {
        const said = toolResultText(kind, body);
        return [said.includes('zebra-417') ? 'The notes hold MARKER-zebra-417.' : `The notes did not arrive: ${said}`];
      }
      return ['ok'];
    },
  };
}

before(async () => {
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'qz-claude-code-'));
  fs.writeFileSync(path.join(folder, 'notes.txt'), 'The code word is zebra-417.\n');
  fs.mkdirSync(path.join(folder, 'home'));
  up.openai = await startFakeUpstream({ kind: 'openai', models: ['gpt-4o-mini'], behaviour: script('openai') });
  up.ollama = await startFakeUpstream({ kind: 'ollama', models: ['qwen3-coder:30b'], behaviour: script('ollama') });
  up.anthropic = await startFakeUpstream({ kind: 'anthropic', apiKey: 'sk-ant-up', behaviour: script('anthropic') });
  gw = await startGateway();
  await useProviders(gw, {
    ollama: { upstream: up.ollama },
    openai: { upstream: up.openai },
    claude: { upstream: up.anthropic, apiKey: 'sk-ant-up', type: 'anthropic' },
  });
});

after(async () => {
  await gw?.stop();
  for (const u of Object.values(up)) await u.close();
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
});

// Runs `claude -p` in its own process group, ended by the group's id when
// the bound passes; resolves with its exit code and output.
async function runClaude(model, prompt) {
  const child = spawn(claudeBinary(), ['-p', prompt, '--allowedTools', 'Read', '--output-format', 'text'], {
    cwd: folder,
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      PATH: process.env.PATH,
      HOME: path.join(folder, 'home'),
      ANTHROPIC_BASE_URL: gw.url,
      ANTHROPIC_API_KEY: 'sk-gateway-test',
      ANTHROPIC_MODEL: model,
      ANTHROPIC_SMALL_FAST_MODEL: model,
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      DISABLE_TELEMETRY: '1',
      DISABLE_AUTOUPDATER: '1',
      DISABLE_ERROR_REPORTING: '1',
    },
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  try {
    const code = await withTimeout(exited, RUN_TIMEOUT_MS, `claude -p with ${model}`);
    return { code, stdout, stderr };
  } finally {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // The group is gone already.
    }
  }
}

for (const [kind, model] of [
  ['openai', 'openai/gpt-4o-mini'],
  ['ollama', 'ollama/qwen3-coder:30b'],
  ['anthropic', 'claude/claude-sonnet-4-5'],
]) {
  test(`one agent turn through an ${kind}-type upstream`, async () => {
    const before = up[kind].chatRequests().length;
    const run = await runClaude(model, 'What does notes.txt say? Read it.');
    assert.equal(run.code, 0, `exit ${run.code}\nstdout: ${run.stdout}\nstderr: ${run.stderr}`);
    assert.match(run.stdout, /MARKER-zebra-417/, run.stdout);
    const calls = up[kind].chatRequests().slice(before);
    assert.ok(calls.some((c) => lastTurn(kind, c.body) === 'tool'), 'the tool result went upstream');
  });
}
