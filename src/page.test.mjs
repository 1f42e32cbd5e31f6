// The page helpers that need no document, outside the engine.

import { test } from "node:test";
import assert from "node:assert/strict";
import { latestOnly, markPending } from "./page.js";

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
