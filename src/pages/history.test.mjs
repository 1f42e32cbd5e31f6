// The History page's search text, outside the engine.

import { test } from "node:test";
import assert from "node:assert/strict";
import { historySearchText } from "./history.js";

test("search text: prompt, response, provider, model, rule and error, lower-cased", () => {
  const cases = [
    [
      { prompt: "Hello WORLD end", response: "Start of reply", provider: "OpenAI", model: "GPT-4o", route_rule: "Code", error: "", timestamp: "T1", latency_ms: 10 },
      "hello world end start of reply openai gpt-4o code ",
    ],
    // Missing and null fields are empty, still joined with single spaces.
    [{ prompt: "p" }, "p     "],
    [{ prompt: null, response: undefined, provider: "x", model: null, route_rule: null, error: "E" }, "  x   e"],
    [{}, "     "],
    // Only these six fields: timestamp, latency and status are not searched.
    [{ timestamp: "NEEDLE", latency_ms: 99, success: true }, "     "],
    [{ prompt: "ÄÖ İ", model: 7 }, "äö i̇   7  "],
  ];
  for (const [entry, expected] of cases) {
    assert.equal(historySearchText(entry), expected, JSON.stringify(entry));
  }
});
