// The chart module's scale, labels and markup, outside the engine.

import { test } from "node:test";
import assert from "node:assert/strict";
import { bucketLabel, niceCeiling, shortNumber, timeChart } from "./charts.js";

test("the axis top is the least 1, 2 or 5 times a power of ten at or above the largest value", () => {
  const cases = [[0, 1], [-3, 1], [NaN, 1], [1, 1], [1.5, 2], [3, 5], [7, 10], [10, 10], [11, 20], [980, 1000], [0.03, 0.05]];
  for (const [max, top] of cases) assert.equal(niceCeiling(max), top, String(max));
});

test("bucket labels in UTC: the time under a day, the date for days", () => {
  const ms = Date.parse("2026-03-05T07:30:00Z");
  assert.equal(bucketLabel(ms, 300_000), "07:30");
  assert.equal(bucketLabel(ms, 21_600_000), "07:30");
  assert.equal(bucketLabel(ms, 86_400_000), "03-05");
});

test("short numbers", () => {
  const cases = [[0, "0"], [2.5, "2.5"], [9999, "9999"], [12_345, "12.3k"], [25_000_000, "25M"]];
  for (const [value, text] of cases) assert.equal(shortNumber(value), text, String(value));
});

test("a chart: its title, one column per bucket with its values, escaped names", () => {
  const starts = [0, 3_600_000, 7_200_000];
  const svg = timeChart({ title: "Requests <of> key", unit: "requests", starts, bucketMs: 3_600_000, lines: [{ name: 'a"<b>', values: [1, 20, 3] }, { name: "Failures", values: [0, 1, 0] }] });
  assert.match(svg, /<title>Requests &lt;of&gt; key, requests per hour<\/title>/);
  assert.equal(svg.match(/class="chart-col"/g).length, 3);
  assert.match(svg, /data-tip="1970-01-01 01:00 UTC\na&quot;&lt;b&gt;: 20\nFailures: 1"/);
  assert.equal(svg.includes("<b>"), false);
  assert.equal(svg.match(/<polyline/g).length, 2);
  // A single bucket is a dot, not a line.
  const one = timeChart({ title: "t", unit: "ms", starts: [0], bucketMs: 86_400_000, lines: [{ name: "p50", values: [4] }] });
  assert.equal(one.includes("<polyline"), false);
  assert.match(one, /<circle/);
  assert.match(one, /t, ms per day/);
});
