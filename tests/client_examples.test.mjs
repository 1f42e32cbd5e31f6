// The API page's client examples, each run as a user would run it against
// the real gateway binary with a fake OpenAI upstream: the curl commands
// in a shell, the JavaScript SDK example with the real SDK from npm, the
// Python SDK example under python3 with a small stand-in for the SDK (which
// is not installed here) that sends the request it describes, and the
// OLLAMA_HOST set-up read from a shell and used by the Ollama client from
// npm. Then once more with an access key in place of the placeholder, for
// a gateway that asks every caller for one.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { Ollama } from "ollama";
import * as rig from "./lib/rig.mjs";
import { ACCESS_KEY_PLACEHOLDER, clientExamples } from "../src/pages/client_examples.js";

process.env.QZ_GATEWAY_BIN ??= path.join(rig.BUILD_DIR, "qz_arvex_gateway");
const { startGateway } = await import("../gateway/tests/lib/gateway_process.mjs");
const { startFakeUpstream } = await import("../gateway/tests/lib/fake_upstream.mjs");
const { configureProvider, sendJson, waitForHealth } = await import("../gateway/tests/lib/chat_client.mjs");

const run = promisify(execFile);
const RUN_MS = 30_000;

// Enough of the Python SDK for the example: the chat call it makes, sent
// as the SDK sends it, and the answer read back as attributes.
const PYTHON_SDK_STAND_IN = `
import json, urllib.request

class _Answer:
    def __init__(self, value):
        self._value = value
    def __getattr__(self, name):
        return _wrap(self._value[name])
    def __getitem__(self, index):
        return _wrap(self._value[index])

def _wrap(value):
    return _Answer(value) if isinstance(value, (dict, list)) else value

class _Completions:
    def __init__(self, client):
        self._client = client
    def create(self, model, messages):
        body = json.dumps({"model": model, "messages": messages}).encode()
        request = urllib.request.Request(self._client.base_url.rstrip("/") + "/chat/completions", data=body, headers={
            "Content-Type": "application/json", "Authorization": "Bearer " + self._client.api_key})
        with urllib.request.urlopen(request, timeout=20) as answer:
            return _wrap(json.load(answer))

class _Chat:
    def __init__(self, client):
        self.completions = _Completions(client)

class OpenAI:
    def __init__(self, base_url, api_key):
        self.base_url = base_url
        self.api_key = api_key
        self.chat = _Chat(self)
`;

let upstream;
let gateway;
let scratch;
let key;

before(async () => {
  upstream = await startFakeUpstream({ kind: "openai", models: ["fake-gpt", "fake-embed"] });
  gateway = await startGateway();
  for (const name of ["ollama", "ollama_cloud"]) await configureProvider(gateway, name, { enabled: false });
  await configureProvider(gateway, "openai", { enabled: true, base_url: upstream.baseUrl });
  await waitForHealth(gateway, "openai", "online");
  // Inside the repository, so that the JavaScript example finds the SDK.
  scratch = fs.mkdtempSync(path.join(rig.BUILD_DIR, "client-examples-"));
  fs.writeFileSync(path.join(scratch, "openai.py"), PYTHON_SDK_STAND_IN);
  const made = await sendJson(gateway, "POST", "/access-keys", { name: "examples" });
  assert.equal(made.status, 201, made.text);
  key = made.body.key.key;
});

after(async () => {
  await gateway?.stop();
  await upstream?.close();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

/**
 * @param {string} file
 * @param {string[]} args
 * @param {object} [env]
 */
async function output(file, args, env = {}) {
  const { stdout } = await run(file, args, { cwd: scratch, timeout: RUN_MS, env: { ...process.env, ...env } });
  return stdout;
}

/** Runs every example for the gateway as it is now set; `secret` replaces the placeholder. */
async function runExamples(needsKey, secret) {
  const examples = Object.fromEntries(
    clientExamples(gateway.url, needsKey).map((e) => [e.title, secret ? e.text.replaceAll(ACCESS_KEY_PLACEHOLDER, secret) : e.text]),
  );
  assert.deepEqual(Object.keys(examples), ["OpenAI SDK (Python)", "OpenAI SDK (JavaScript)", "cURL: Chat Completions", "cURL: Embeddings", "Ollama Clients"]);

  fs.writeFileSync(path.join(scratch, "example.py"), examples["OpenAI SDK (Python)"]);
  assert.equal((await output("python3", ["example.py"], { PYTHONPATH: scratch })).trim(), "Hello, world");

  fs.writeFileSync(path.join(scratch, "example.mjs"), examples["OpenAI SDK (JavaScript)"]);
  assert.equal((await output(process.execPath, ["example.mjs"])).trim(), "Hello, world");

  const chat = JSON.parse(await output("bash", ["-c", examples["cURL: Chat Completions"]]));
  assert.equal(chat.choices[0].message.content, "Hello, world", JSON.stringify(chat));

  const embeddings = JSON.parse(await output("bash", ["-c", examples["cURL: Embeddings"]]));
  assert.equal(embeddings.data.length, 1, JSON.stringify(embeddings));
  assert.ok(embeddings.data[0].embedding.length > 0);

  // The shell set-up, with a stand-in for the CLI that tells where it would go.
  const host = (await output("bash", ["-c", `ollama() { printf '%s\\n' "$OLLAMA_HOST"; }\n${examples["Ollama Clients"]}`])).trim();
  assert.equal(host, gateway.url);
  return host;
}

test("every client example is answered by a gateway on this machine", async () => {
  const host = await runExamples(false);
  const listed = await new Ollama({ host }).list();
  assert.ok(listed.models.some((m) => m.name.endsWith("fake-gpt")), JSON.stringify(listed));
  assert.equal(upstream.chatRequests().at(-1).body.model, "fake-gpt");
});

test("with the access key in place of the placeholder, a gateway that asks for one answers them", async () => {
  const set = await sendJson(gateway, "POST", "/api-settings", { require_access_key: "always" });
  assert.equal(set.status, 200, set.text);
  try {
    // The placeholder itself is refused: the examples do send it.
    await assert.rejects(runExamples(true), /401|Unauthorized|invalid_api_key|access key/i);
    await runExamples(true, key);
  } finally {
    await sendJson(gateway, "POST", "/api-settings", { require_access_key: "auto" });
  }
});

test("the examples name the placeholder only where a key is needed", () => {
  for (const needsKey of [false, true]) {
    for (const example of clientExamples("http://192.0.2.2:8000", needsKey)) {
      if (example.title === "Ollama Clients") continue;
      assert.equal(example.text.includes(ACCESS_KEY_PLACEHOLDER), needsKey, `${example.title} with needsKey ${needsKey}`);
    }
  }
});
