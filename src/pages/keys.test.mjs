// The Access Keys page's card lines and limit fields, outside the engine.

import { test } from "node:test";
import assert from "node:assert/strict";
import { keyFacts, limitValue } from "./keys.js";

test("a key's card lines, with the fields the page does not know shown as sent", () => {
  const cases = [
    [
      { name: "ci", prefix: "qzk_AbCd", created_at: "2026-01-01T00:00:00Z", last_used_at: null, enabled: true, expires_at: null, allowed_providers: [], allowed_models: [], rpm: null, tpd: null, max_streams: null },
      ["qzk_AbCd… · created 2026-01-01T00:00:00Z · last used never", "enabled · no expiry · limits: none", "providers: all · models: all"],
    ],
    [
      { name: "x", prefix: "qzk_1234", created_at: "c", last_used_at: "u", enabled: false, expires_at: "2027-01-01T00:00:00Z", allowed_providers: ["ollama"], allowed_models: ["ollama/a", "b"], rpm: 60, tpd: null, max_streams: 2, admin: true },
      ["qzk_1234… · created c · last used u", "disabled · expires 2027-01-01T00:00:00Z · limits: 60 requests/min, 2 streams", "providers: ollama · models: ollama/a, b", "admin: true"],
    ],
  ];
  for (const [key, lines] of cases) assert.deepEqual(keyFacts(key), lines, key.name);
});

test("a limit field: empty is no limit", () => {
  const cases = [["", null], ["  ", null], ["60", 60], [" 5 ", 5]];
  for (const [text, value] of cases) assert.equal(limitValue(text), value, JSON.stringify(text));
});
