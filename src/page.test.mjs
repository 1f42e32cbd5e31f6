// The page helpers that need no document, outside the engine.

import { test } from "node:test";
import assert from "node:assert/strict";
import { row } from "./html.js";
import { latestOnly, markPending, PENDING_MARK } from "./page.js";

test("markPending: the mark goes on the row's own element, the rest stays as it is", () => {
  const cases = [
    [`<div class="row"><div><div class="row-title">a</div></div></div>`, `<div class="row" data-pending><div><div class="row-title">a</div></div></div>`],
    [`<div class="history-card"><span class="label">Prompt</span></div>`, `<div class="history-card" data-pending><span class="label">Prompt</span></div>`],
    [`<div>x</div>`, `<div data-pending>x</div>`],
    // Escaped text cannot hold a ">" that would end the tag early.
    [`<div class="row"><div class="row-title">a &gt; b</div></div>`, `<div class="row" data-pending><div class="row-title">a &gt; b</div></div>`],
  ];
  for (const [row, expected] of cases) assert.equal(markPending(row), expected);
});

test("row with the pending mark: the same markup as marking the finished row", () => {
  const cases = [
    ["t", "s", `<span class="badge online">available</span>`],
    ["a &gt; b", "p \u00b7 1 GB", ""],
    ["&lt;b&gt;&quot;m&amp;1&quot;&lt;/b&gt;", "", `<span class="badge">x</span>`],
    ["", "", ""],
  ];
  for (const [title, sub, right] of cases) {
    assert.equal(row(title, sub, right, PENDING_MARK), markPending(row(title, sub, right)), title);
    assert.equal(row(title, sub, right, ""), row(title, sub, right), title);
  }
});

test("latestOnly: only the newest load's check stays true", () => {
  const next = latestOnly();
  const first = next();
  assert.equal(first(), true);
  const second = next();
  assert.deepEqual([first(), second()], [false, true]);
  // Each page's loads count apart.
  const other = latestOnly()();
  assert.deepEqual([second(), other()], [true, true]);
});
