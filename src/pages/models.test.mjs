// The Models page's size text, outside the engine.

import { test } from "node:test";
import assert from "node:assert/strict";
import { modelSizeText } from "./models.js";

const GIB = 1024 ** 3;

test("model sizes: whole units of 1024^3 bytes, halves up, none unknown", () => {
  const cases = [
    [undefined, "Unknown size"],
    [null, "Unknown size"],
    [0, "Unknown size"],
    [NaN, "Unknown size"],
    [1, "0 GB"],
    [GIB / 2 - 1, "0 GB"],
    [GIB / 2, "1 GB"],
    [GIB, "1 GB"],
    [1.5 * GIB, "2 GB"],
    [2.5 * GIB, "3 GB"],
    [4.49 * GIB, "4 GB"],
    [70 * GIB + 123456789, "70 GB"],
    // 10^9 bytes is less than one unit of 1024^3.
    [4e9, "4 GB"],
    [5e9, "5 GB"],
    [1e12, "931 GB"],
  ];
  for (const [size, expected] of cases) {
    assert.equal(modelSizeText(size), expected, String(size));
  }
});
