// The gateway's own words in a failed answer, outside the engine.

import { test } from "node:test";
import assert from "node:assert/strict";
import { GatewayError, gatewayMessage } from "./api.js";

test("gatewayMessage: error, detail or message of a JSON object, else nothing", () => {
  const cases = [
    [`{"success": false, "error": "HTTP 429: rate limited"}`, "HTTP 429: rate limited"],
    [`{"detail": "  ollama is offline  "}`, "ollama is offline"],
    [`{"message": "Saved, but systemd passed the socket"}`, "Saved, but systemd passed the socket"],
    [`{"error": "", "detail": "the detail"}`, "the detail"],
    [`{"error": {"message": "Invalid model", "type": "invalid_request_error"}}`, "Invalid model"],
    [`{"error": {"code": 5}}`, ""],
    [`{"error": 42}`, ""],
    [`["error"]`, ""],
    [`"just text"`, ""],
    [`null`, ""],
    [`<html><body>502 Bad Gateway</body></html>`, ""],
    [``, ""],
    [JSON.stringify({ error: "x".repeat(600) }), `${"x".repeat(500)}\u2026`],
  ];
  for (const [body, expected] of cases) assert.equal(gatewayMessage(body), expected, body);
});

test("GatewayError: the status alone without words, with them after a colon", () => {
  assert.equal(new GatewayError(503, "").message, "HTTP 503");
  const worded = new GatewayError(429, "rate limited");
  assert.deepEqual([worded.message, worded.status, worded.detail], ["HTTP 429: rate limited", 429, "rate limited"]);
});
