// The Usage page's totals per group and its empty state, outside the engine.

import { test } from "node:test";
import assert from "node:assert/strict";
import { emptyText, groupTotals } from "./usage.js";

const bucket = (requests, failures = 0, prompt = 0, completion = 0) => ({ start: "", requests, failures, prompt_tokens: prompt, completion_tokens: completion, latency_ms_p50: 0, latency_ms_p95: 0 });

test("groups are summed over their buckets and sorted by requests, then by name", () => {
  const series = [
    { group: "b", buckets: [bucket(1, 1, 10, 2), bucket(2)] },
    { group: "c", buckets: [bucket(5)] },
    { group: "a", buckets: [bucket(0), bucket(3, 0, 1, 1)] },
  ];
  assert.deepEqual(groupTotals(series), [
    { group: "c", requests: 5, failures: 0, prompt_tokens: 0, completion_tokens: 0 },
    { group: "a", requests: 3, failures: 0, prompt_tokens: 1, completion_tokens: 1 },
    { group: "b", requests: 3, failures: 1, prompt_tokens: 10, completion_tokens: 2 },
  ]);
});

test("the empty state names the range", () => {
  assert.equal(emptyText("24h"), "No requests in the last 24 hours. Send one from Test Chat or any client.");
  assert.equal(emptyText("1h"), "No requests in the last hour. Send one from Test Chat or any client.");
  assert.equal(emptyText("30d"), "No requests in the last 30 days. Send one from Test Chat or any client.");
});
