// The History page's search text, outside the engine.

import { test } from "node:test";
import assert from "node:assert/strict";
import { historyMeta, historySearchText, inDateRange } from "./history.js";

test("search text: prompt, response, provider, model, rule, error and key, lower-cased", () => {
  const cases = [
    [
      { prompt: "Hello WORLD end", response: "Start of reply", provider: "OpenAI", model: "GPT-4o", route_rule: "Code", error: "", timestamp: "T1", latency_ms: 10, access_key: "CI-Runner" },
      "hello world end start of reply openai gpt-4o code  ci-runner",
    ],
    // Missing and null fields are empty, still joined with single spaces.
    [{ prompt: "p" }, "p      "],
    [{ prompt: null, response: undefined, provider: "x", model: null, route_rule: null, error: "E" }, "  x   e "],
    [{}, "      "],
    // Only these seven fields: timestamp, latency, surface and status are not searched.
    [{ timestamp: "NEEDLE", latency_ms: 99, success: true, surface: "openai" }, "      "],
    [{ prompt: "ÄÖ İ", model: 7 }, "äö i̇   7   "],
  ];
  for (const [entry, expected] of cases) {
    assert.equal(historySearchText(entry), expected, JSON.stringify(entry));
  }
});

test("date range: the entry's UTC day against open or closed bounds", () => {
  const entry = { timestamp: "2026-03-05T23:59:59.000Z" };
  const cases = [
    ["", "", true],
    ["2026-03-05", "", true],
    ["2026-03-06", "", false],
    ["", "2026-03-05", true],
    ["", "2026-03-04", false],
    ["2026-03-01", "2026-03-31", true],
  ];
  for (const [from, to, expected] of cases) assert.equal(inDateRange(entry, from, to), expected, `${from}..${to}`);
});

test("the card's key, surface and token line", () => {
  const cases = [
    [{ access_key: "ci", surface: "openai", prompt_tokens: 12, completion_tokens: 3 }, "key ci · openai · 12 prompt + 3 completion tokens"],
    [{ prompt_tokens: null }, "key local · unknown surface · ? prompt + ? completion tokens"],
    [{ access_key: "local", surface: "ollama-embeddings", prompt_tokens: 0, completion_tokens: null }, "key local · ollama-embeddings · 0 prompt + ? completion tokens"],
  ];
  for (const [entry, expected] of cases) assert.equal(historyMeta(entry), expected, JSON.stringify(entry));
});
