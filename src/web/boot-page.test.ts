// The boot page's theme script, run as the page runs it: parsed from
// index.html with its stored keys in place before the script executes.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { JSDOM } from "jsdom";
import { describe, expect, it } from "vitest";

const html = readFileSync(join(__dirname, "..", "..", "index.html"), "utf8").replace(
  /<script type="module"[^>]*><\/script>/,
  "",
);

function boot(store: Record<string, string>, opts: { storageThrows?: boolean } = {}) {
  const dom = new JSDOM(html, {
    url: "http://localhost/",
    runScripts: "dangerously",
    beforeParse(window) {
      for (const [k, v] of Object.entries(store)) window.localStorage.setItem(k, v);
      if (opts.storageThrows) {
        Object.defineProperty(window, "localStorage", {
          get() {
            throw new window.DOMException("denied", "SecurityError");
          },
        });
      }
    },
  });
  const root = dom.window.document.documentElement;
  return { root, style: root.style };
}

describe("boot page theme script", () => {
  it.each<{ name: string; store: Record<string, string>; dark: boolean; bg: string }>([
    { name: "empty storage", store: {}, dark: false, bg: "rgb(250, 250, 249)" },
    { name: "dark", store: { "tq-mode": "dark" }, dark: true, bg: "rgb(26, 26, 30)" },
    { name: "light", store: { "tq-mode": "light" }, dark: false, bg: "rgb(250, 250, 249)" },
    { name: "legacy dark", store: { "tq-theme": "dark" }, dark: true, bg: "rgb(26, 26, 30)" },
    { name: "tq-mode before legacy", store: { "tq-mode": "light", "tq-theme": "dark" }, dark: false, bg: "rgb(250, 250, 249)" },
    { name: "unknown mode is light", store: { "tq-mode": "sepia", "tq-theme": "dark" }, dark: false, bg: "rgb(250, 250, 249)" },
    {
      name: "stored background wins",
      store: { "tq-mode": "dark", "tq-theme-vars": JSON.stringify({ "--tq-bg": "#203040" }) },
      dark: true,
      bg: "rgb(32, 48, 64)",
    },
    {
      name: "empty stored background falls back",
      store: { "tq-mode": "dark", "tq-theme-vars": JSON.stringify({ "--tq-bg": "" }) },
      dark: true,
      bg: "rgb(26, 26, 30)",
    },
    { name: "vars not JSON", store: { "tq-mode": "dark", "tq-theme-vars": "{oops" }, dark: true, bg: "rgb(26, 26, 30)" },
    { name: "vars an array", store: { "tq-theme-vars": "[1,2]" }, dark: false, bg: "rgb(250, 250, 249)" },
    { name: "vars null", store: { "tq-theme-vars": "null" }, dark: false, bg: "rgb(250, 250, 249)" },
  ])("$name", ({ store, dark, bg }) => {
    const { root, style } = boot(store);
    expect(root.classList.contains("dark")).toBe(dark);
    expect(style.backgroundColor).toBe(bg);
    expect(style.getPropertyValue("color-scheme") || (style as unknown as { colorScheme?: string }).colorScheme).toBe(
      dark ? "dark" : "light",
    );
  });

  it("sets every stored token on the root element", () => {
    const vars = { "--tq-bg": "#1c1b19", "--tq-fg": "#e8e5df", "--tq-accent": "oklch(0.62 0.16 250)" };
    const { style } = boot({ "tq-mode": "dark", "tq-theme-vars": JSON.stringify(vars) });
    for (const [k, v] of Object.entries(vars)) expect(style.getPropertyValue(k)).toBe(v);
  });

  it("paints light when storage cannot be read at all", () => {
    const { root, style } = boot({ "tq-mode": "dark" }, { storageThrows: true });
    expect(root.classList.contains("dark")).toBe(false);
    expect(style.backgroundColor).toBe("rgb(250, 250, 249)");
  });
});
