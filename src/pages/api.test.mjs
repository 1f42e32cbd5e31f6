// The API page's examples, outside the engine.

import { test } from "node:test";
import assert from "node:assert/strict";
import { apiExamples } from "./api.js";

const BASE = "http://192.168.1.20:8000";

test("API examples: each a whole program for the given base URL", () => {
  const examples = apiExamples(BASE);
  assert.deepEqual(Object.keys(examples), ["curl", "python", "javascript", "streaming"]);
  assert.equal(
    examples.curl,
    `curl -X POST ${BASE}/chat \\
-H "Content-Type: application/json" \\
-d '{
  "provider": "auto",
  "model": "auto",
  "message": "Hello from QZ Arvex"
}'`,
  );
  assert.equal(
    examples.python,
    `import requests

response = requests.post(
    "${BASE}/chat",
    json={
        "provider": "auto",
        "model": "auto",
        "message": "Hello from QZ Arvex"
    }
)

print(response.json())`,
  );
  const request = (path, message) => `const response = await fetch("${BASE}${path}", {
  method: "POST",
  headers: {
    "Content-Type": "application/json"
  },
  body: JSON.stringify({
    provider: "auto",
    model: "auto",
    message: "${message}"
  })
});`;
  assert.equal(
    examples.javascript,
    `${request("/chat", "Hello from QZ Arvex")}

const data = await response.json();
console.log(data);`,
  );
  assert.equal(
    examples.streaming,
    `${request("/chat/stream", "Stream this response")}

const reader = response.body.getReader();
const decoder = new TextDecoder();

while (true) {
  const { value, done } = await reader.read();
  if (done) break;
  console.log(decoder.decode(value));
}`,
  );
});

test("API examples: the base URL goes in verbatim, escaping is the page's", () => {
  const cases = ["http://localhost:8000", "http://[::1]:9", `http://x"<y>`];
  for (const base of cases) {
    const examples = apiExamples(base);
    assert.ok(examples.curl.startsWith(`curl -X POST ${base}/chat \\\n`), base);
    assert.ok(examples.python.includes(`\n    "${base}/chat",\n`), base);
    assert.ok(examples.javascript.startsWith(`const response = await fetch("${base}/chat", {`), base);
    assert.ok(examples.streaming.startsWith(`const response = await fetch("${base}/chat/stream", {`), base);
  }
});
