// The markup helpers of the page script, outside the engine.

import { test } from "node:test";
import assert from "node:assert/strict";
import { badge, badgeClass, escapeHtml, modelOption, optionList, row, statusBadge } from "./html.js";

test("escapeHtml: text and double-quoted attributes", () => {
  const cases = [
    [null, ""],
    [undefined, ""],
    ["", ""],
    [0, "0"],
    [false, "false"],
    [12.5, "12.5"],
    ["plain", "plain"],
    // The ampersand goes first, so nothing is escaped twice.
    ["&lt;", "&amp;lt;"],
    [`<img src=x onerror="a()">`, "&lt;img src=x onerror=&quot;a()&quot;&gt;"],
    [`x" autofocus onfocus="y`, "x&quot; autofocus onfocus=&quot;y"],
    // Single quotes never end the page's attributes, which are all double-quoted.
    ["it's", "it's"],
    [{ toString: () => "<b>" }, "&lt;b&gt;"],
  ];
  for (const [value, expected] of cases) {
    assert.equal(escapeHtml(value), expected, JSON.stringify(value));
  }
});

test("badgeClass: lower case, dashes, unknown for none", () => {
  const cases = [
    [undefined, "unknown"],
    [null, "unknown"],
    ["", "unknown"],
    ["online", "online"],
    ["ERROR_HTTP_401", "error-http-401"],
    ["Degraded", "degraded"],
    [`on" x="1`, `on" x="1`],
  ];
  for (const [status, expected] of cases) {
    assert.equal(badgeClass(status), expected, JSON.stringify(status));
  }
});

test("badges: plain, of a kind, of a status; class and text escaped", () => {
  const cases = [
    [badge("accent"), `<span class="badge">accent</span>`],
    [badge("available", "online"), `<span class="badge online">available</span>`],
    [badge("failed", "error"), `<span class="badge error">failed</span>`],
    [statusBadge("ERROR_HTTP_401"), `<span class="badge error-http-401">ERROR_HTTP_401</span>`],
    [statusBadge(`on" onmouseover="x`), `<span class="badge on&quot; onmouseover=&quot;x">on&quot; onmouseover=&quot;x</span>`],
    [statusBadge("<i>"), `<span class="badge &lt;i&gt;">&lt;i&gt;</span>`],
  ];
  for (const [markup, expected] of cases) assert.equal(markup, expected);
});

test("row: title, sub-line and the right side, as given", () => {
  assert.equal(
    row("<b>t</b>", "s", `<span class="badge">x</span>`),
    `<div class="row"><div><div class="row-title"><b>t</b></div><div class="row-sub">s</div></div><span class="badge">x</span></div>`,
  );
});

test("options: value and text escaped", () => {
  assert.equal(optionList([]), "");
  assert.equal(optionList(["auto", `a"b<c`]), `<option value="auto">auto</option><option value="a&quot;b&lt;c">a&quot;b&lt;c</option>`);
  const cases = [
    [{ name: "llama3.2:3b", provider: "ollama" }, `<option value="ollama/llama3.2:3b">llama3.2:3b (ollama)</option>`],
    [{ name: "org/model", provider: "my_vllm" }, `<option value="my_vllm/org/model">org/model (my_vllm)</option>`],
    [{ name: `<m "1">`, provider: "&" }, `<option value="&amp;/&lt;m &quot;1&quot;&gt;">&lt;m &quot;1&quot;&gt; (&amp;)</option>`],
    [{}, `<option value=""> ()</option>`],
  ];
  for (const [model, expected] of cases) assert.equal(modelOption(model), expected);
});
