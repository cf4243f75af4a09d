// What a person does with the window itself: size it, press keys that GTK
// handles (accelerators never reach the page through WebDriver).
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { waitFor } from "./proc.mjs";

const run = promisify(execFile);

export function xdotool(display) {
  const env = { ...process.env, DISPLAY: display };
  const x = async (...args) => (await run("xdotool", args, { env })).stdout.trim();
  return {
    /** Ids of visible windows whose title matches `name` (a regular expression). GTK keeps a hidden 10x10 window too. */
    async search(name) {
      try {
        const out = await x("search", "--onlyvisible", "--name", name);
        return out.split(/\s+/).filter(Boolean);
      } catch {
        return [];
      }
    },
    async waitWindow(name, timeout = 20_000) {
      const ids = await waitFor(async () => {
        const found = await this.search(name);
        return found.length ? found : null;
      }, { timeout, what: `a visible window named ${name}` });
      return ids[0];
    },
    async geometry(id) {
      const out = await x("getwindowgeometry", "--shell", id);
      const v = Object.fromEntries(out.split("\n").map((l) => l.split("=")));
      return { x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
    },
    async name(id) {
      return x("getwindowname", id);
    },
    async resize(id, w, h) {
      await x("windowsize", id, String(w), String(h));
    },
    /** Gives the window the keyboard focus (without a window manager nothing else does, and the page's document.hasFocus() stays false). */
    async focus(id) {
      await x("windowfocus", "--sync", id);
    },
    /** Focuses the window and presses a key chord ("ctrl+bracketleft") with real (XTEST) events. */
    async key(id, chord) {
      await x("windowfocus", "--sync", id);
      await x("key", "--clearmodifiers", chord);
    },
  };
}
