// The Routing page's rule text, outside the engine.

import { test } from "node:test";
import assert from "node:assert/strict";
import { ruleMatchText } from "./routing.js";

test("rule text: what a rule matches, gateway values escaped", () => {
  const cases = [
    [{ match_type: "keyword", keyword: "code" }, `keyword "code"`],
    [{ match_type: "keyword" }, `keyword ""`],
    [{ match_type: "keyword", keyword: `<b>"x"</b>` }, `keyword "&lt;b&gt;&quot;x&quot;&lt;/b&gt;"`],
    [{ match_type: "length", max_length: 1000000 }, "max length 1000000"],
    [{ match_type: "length", max_length: 0 }, "max length 0"],
    [{ match_type: "length", max_length: "<i>" }, "max length &lt;i&gt;"],
    [{ match_type: "length" }, "max length "],
    [{ match_type: "fallback", keyword: "ignored" }, "fallback"],
    [{ match_type: "KEYWORD", keyword: "code" }, "fallback"],
    [{}, "fallback"],
  ];
  for (const [rule, expected] of cases) {
    assert.equal(ruleMatchText(rule), expected, JSON.stringify(rule));
  }
});
