// @ts-check
// Time charts as SVG markup: one line per series over equal buckets, axes
// with their unit, a <title> for screen readers, and the values of a bucket
// shown while the pointer is over it (by the stylesheet alone, so a chart
// needs no handlers and can be redrawn by replacing its markup). Colours
// come from the stylesheet, so they follow the theme.

import { escapeHtml } from "./html.js";

// The drawing's own units; the SVG scales to its box keeping them.
const WIDTH = 720;
const DEFAULT_HEIGHT = 200;
const LEFT = 56;
const RIGHT = 12;
const TOP = 12;
const BOTTOM = 34;

/**
 * @typedef {object} ChartLine
 * @property {string} name what the line counts, as the legend and hover say it
 * @property {number[]} values one per bucket
 */

/**
 * @typedef {object} TimeChart
 * @property {string} title what the chart shows, for screen readers
 * @property {string} unit the unit of the values, on the vertical axis
 * @property {number[]} starts each bucket's start, in ms since the epoch
 * @property {number} bucketMs
 * @property {ChartLine[]} lines two at most: the stylesheet styles two
 * @property {number} [height] in the drawing's units, where the width is 720
 */

/**
 * The top of the vertical axis: the least 1, 2 or 5 times a power of ten
 * that is at least `max` (1 for nothing).
 * @param {number} max
 * @returns {number}
 */
export function niceCeiling(max) {
  if (!(max > 0)) return 1;
  const power = 10 ** Math.floor(Math.log10(max));
  for (const step of [1, 2, 5, 10]) {
    if (step * power >= max) return step * power;
  }
  return 10 * power;
}

/**
 * A bucket's start as the axis writes it, in UTC: the time of day for
 * buckets under a day, the date for whole days.
 * @param {number} ms
 * @param {number} bucketMs
 * @returns {string}
 */
export function bucketLabel(ms, bucketMs) {
  const iso = new Date(ms).toISOString();
  return bucketMs >= 86_400_000 ? iso.slice(5, 10) : iso.slice(11, 16);
}

/**
 * A value as the axis and the hover write it: whole numbers grouped, 1.2k
 * beyond 10,000.
 * @param {number} value
 * @returns {string}
 */
export function shortNumber(value) {
  if (Math.abs(value) >= 10_000_000) return `${Math.round(value / 1_000_000)}M`;
  if (Math.abs(value) >= 10_000) return `${Math.round(value / 100) / 10}k`;
  return String(Math.round(value * 10) / 10);
}

/**
 * The SVG of a chart. Every text from outside is escaped.
 * @param {TimeChart} chart
 * @returns {string}
 */
export function timeChart(chart) {
  const count = chart.starts.length;
  const height = chart.height ?? DEFAULT_HEIGHT;
  const plotW = WIDTH - LEFT - RIGHT;
  const plotH = height - TOP - BOTTOM;
  let max = 0;
  for (const line of chart.lines) for (const v of line.values) if (v > max) max = v;
  const top = niceCeiling(max);
  const step = count > 1 ? plotW / (count - 1) : 0;
  const x = (/** @type {number} */ i) => LEFT + (count > 1 ? i * step : plotW / 2);
  const y = (/** @type {number} */ v) => TOP + plotH - (v / top) * plotH;

  let grid = "";
  for (const tick of [0, top / 2, top]) {
    const at = y(tick).toFixed(1);
    grid += `<line class="chart-grid" x1="${LEFT}" x2="${WIDTH - RIGHT}" y1="${at}" y2="${at}"/><text class="chart-axis" x="${LEFT - 6}" y="${at}" text-anchor="end" dominant-baseline="middle">${shortNumber(tick)}</text>`;
  }
  const unit = `<text class="chart-axis chart-unit" x="12" y="${TOP + plotH / 2}" text-anchor="middle" transform="rotate(-90 12 ${TOP + plotH / 2})">${escapeHtml(chart.unit)}</text>`;
  let times = "";
  const labelEvery = Math.max(1, Math.ceil(count / 8));
  for (let i = 0; i < count; i += labelEvery) {
    times += `<text class="chart-axis" x="${x(i).toFixed(1)}" y="${height - BOTTOM + 16}" text-anchor="middle">${bucketLabel(chart.starts[i], chart.bucketMs)}</text>`;
  }
  times += `<text class="chart-axis" x="${WIDTH - RIGHT}" y="${height - 2}" text-anchor="end">time (UTC)</text>`;

  let lines = "";
  chart.lines.forEach((line, n) => {
    const points = line.values.map((v, i) => `${x(i).toFixed(1)},${y(v).toFixed(1)}`).join(" ");
    lines += count > 1 ? `<polyline class="chart-line chart-line-${n}" points="${points}"/>` : "";
    if (count === 1) lines += `<circle class="chart-dot chart-line-${n}" cx="${x(0)}" cy="${y(line.values[0]).toFixed(1)}" r="3"/>`;
  });

  // One column per bucket catches the pointer and holds that bucket's
  // values; the one tip of the chart shows them (showTip). Texts for every
  // bucket up front would cost the engine more than the rest of the chart.
  let columns = "";
  const colW = count > 1 ? step : plotW;
  for (let i = 0; i < count; i++) {
    const left = Math.max(LEFT, x(i) - colW / 2);
    const width = Math.min(WIDTH - RIGHT, x(i) + colW / 2) - left;
    const when = new Date(chart.starts[i]).toISOString().slice(0, 16).replace("T", " ");
    const tip = [`${when} UTC`, ...chart.lines.map((line) => `${line.name}: ${shortNumber(line.values[i] ?? 0)}`)].join("\n");
    columns += `<g class="chart-col" data-bucket="${i}" data-x="${x(i).toFixed(1)}" data-tip="${escapeHtml(tip)}"><rect class="chart-hit" x="${left.toFixed(1)}" y="${TOP}" width="${width.toFixed(1)}" height="${plotH}"/><line class="chart-cursor" x1="${x(i).toFixed(1)}" x2="${x(i).toFixed(1)}" y1="${TOP}" y2="${TOP + plotH}"/></g>`;
  }
  columns += `<g class="chart-tip"></g>`;

  const legend = chart.lines
    .map((line, n) => `<span class="chart-key"><span class="chart-swatch chart-line-${n}"></span>${escapeHtml(line.name)}</span>`)
    .join("");
  const label = `${chart.title}, ${chart.unit} per ${bucketName(chart.bucketMs)}`;
  return `<div class="chart"><svg class="chart-svg" viewBox="0 0 ${WIDTH} ${height}" role="img" aria-label="${escapeHtml(label)}"><title>${escapeHtml(label)}</title>${grid}${unit}${times}${lines}${columns}</svg><div class="chart-legend">${legend}</div></div>`;
}

const SVG_NS = "http://www.w3.org/2000/svg";
const TIP_WIDTH = 170;

/**
 * Shows the values of the bucket under the pointer in its chart's tip.
 * @param {Element} column a chart's .chart-col
 */
function showTip(column) {
  const svg = /** @type {SVGGraphicsElement} */ (column).ownerSVGElement;
  const tip = svg?.querySelector(".chart-tip");
  if (!svg || !tip) return;
  const lines = (/** @type {SVGElement} */ (column).dataset.tip ?? "").split("\n");
  const at = Number(/** @type {SVGElement} */ (column).dataset.x);
  const left = Math.min(Math.max(at - TIP_WIDTH / 2, LEFT), WIDTH - RIGHT - TIP_WIDTH);
  const box = document.createElementNS(SVG_NS, "rect");
  for (const [name, value] of [["x", left], ["y", TOP + 2], ["width", TIP_WIDTH], ["height", 8 + lines.length * 15], ["rx", 3]]) {
    box.setAttribute(String(name), String(value));
  }
  const texts = lines.map((line, r) => {
    const text = document.createElementNS(SVG_NS, "text");
    text.setAttribute("x", String(left + 8));
    text.setAttribute("y", String(TOP + 16 + r * 15));
    text.textContent = line;
    return text;
  });
  tip.replaceChildren(box, ...texts);
  tip.classList.add("shown");
}

// Charts are markup that pages replace at will, so one listener for the
// whole document serves them all.
if (typeof document !== "undefined") {
  document.addEventListener("pointerover", (event) => {
    const target = /** @type {Element} */ (event.target);
    const column = target.closest?.(".chart-col");
    for (const shown of document.querySelectorAll(".chart-tip.shown")) {
      if (!column || shown.parentNode !== /** @type {SVGGraphicsElement} */ (column).ownerSVGElement) shown.classList.remove("shown");
    }
    if (column) showTip(column);
  });
}

/**
 * @param {number} ms
 * @returns {string} "5 minutes", "hour", "6 hours" or "day"
 */
function bucketName(ms) {
  if (ms === 3_600_000) return "hour";
  if (ms === 86_400_000) return "day";
  if (ms % 3_600_000 === 0) return `${ms / 3_600_000} hours`;
  return `${Math.round(ms / 60_000)} minutes`;
}
