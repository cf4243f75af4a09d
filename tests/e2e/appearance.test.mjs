// The custom theme editor in the real program: WebKit keeps an oklch colour
// in oklch when it computes it ("oklch(0.62 0.13 152)"), so the swatch's
// colour picker must be given the colour's sRGB value, not those numbers read
// as red, green and blue. The expected values are worked out here from the
// oklch formula itself, independent of the page.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { suiteNeeds } from "./lib/paths.mjs";
import { startSignedIn } from "./lib/person.mjs";

const skip = suiteNeeds();

/** "oklch(62% .16 250)" or "oklch(0.62 0.16 250)" to [r, g, b] in 0..255; null with an alpha. */
function oklchToRgb(text) {
  const m = /^oklch\(\s*([\d.]+)(%?)\s+([\d.]+)\s+([\d.]+)\s*\)$/.exec(text.trim());
  if (!m) return null;
  const L = Number(m[1]) / (m[2] ? 100 : 1);
  const C = Number(m[3]);
  const h = (Number(m[4]) * Math.PI) / 180;
  const a = C * Math.cos(h);
  const b = C * Math.sin(h);
  const l_ = (L + 0.3963377774 * a + 0.2158037573 * b) ** 3;
  const m_ = (L - 0.1055613458 * a - 0.0638541728 * b) ** 3;
  const s_ = (L - 0.0894841775 * a - 1.291485548 * b) ** 3;
  const lin = [
    4.0767416621 * l_ - 3.3077115913 * m_ + 0.2309699292 * s_,
    -1.2684380046 * l_ + 2.6097574011 * m_ - 0.3413193965 * s_,
    -0.0041960863 * l_ - 0.7034186147 * m_ + 1.707614701 * s_,
  ];
  const gamma = (x) => (x <= 0.0031308 ? 12.92 * x : 1.055 * x ** (1 / 2.4) - 0.055);
  return lin.map((x) => Math.round(255 * Math.min(1, Math.max(0, gamma(x)))));
}

const hexToRgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

describe("custom theme editor in the real program", { skip }, () => {
  let p;
  before(async () => {
    p = await startSignedIn({ tag: "appearance" });
  });
  after(async () => {
    await p?.stop();
  });

  it("shows each oklch token's own colour in its swatch's picker", async () => {
    const h = p.h;
    await h.load("location.assign('/settings/appearance'); return true;");
    await h.waitText("Customize");
    const rows = await h.page(`return [...document.querySelectorAll('.tq-theme-row')].map((r) => ({
      label: r.querySelector('.tq-theme-label').textContent,
      value: r.querySelector('.tq-theme-value').value,
      picker: r.querySelector('input[type=color]').value,
    }))`);
    const oklch = rows.filter((r) => oklchToRgb(r.value));
    assert.ok(oklch.length >= 2, `the theme has oklch tokens: ${JSON.stringify(rows)}`);
    for (const r of oklch) {
      const want = oklchToRgb(r.value);
      const got = hexToRgb(r.picker);
      const off = Math.max(...got.map((v, i) => Math.abs(v - want[i])));
      assert.ok(off <= 3, `${r.label} ${r.value}: picker ${r.picker}, expected about rgb(${want.join(", ")})`);
    }
    // An rgba() token keeps its exact red, green and blue.
    for (const r of rows.filter((x) => /^rgba?\(/.test(x.value))) {
      const want = r.value.match(/[\d.]+/g).slice(0, 3).map(Number);
      assert.deepEqual(hexToRgb(r.picker), want, `${r.label} ${r.value}: picker ${r.picker}`);
    }
    await p.shot("appearance-theme-editor.png");
  });
});
