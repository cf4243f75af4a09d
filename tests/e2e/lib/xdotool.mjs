// What a person does with the window itself: size it, press keys that GTK
// handles (accelerators never reach the page through WebDriver).
import { execFile, spawn } from "node:child_process";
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
    /**
     * Switches to another program and closes it again: a small window of its
     * own (xmessage) takes the keyboard focus, so the program's window loses
     * it. (Focusing the root window is not enough: with the pointer over the
     * program's window, the keyboard stays with it.)
     */
    async blur() {
      const title = `tq-other-${process.pid}-${Date.now()}`;
      const other = spawn("xmessage", ["-title", title, "-geometry", "+0+0", "another program"], { env, stdio: "ignore" });
      try {
        const id = await this.waitWindow(title);
        await x("windowfocus", "--sync", id);
      } finally {
        other.kill();
      }
    },
    /**
     * A real pointer drag with the left button inside the window, from one
     * point to another (window coordinates), moving in steps as a hand does
     * so that the page sees the drag start, pass over what lies between, and
     * end where it is let go.
     */
    async drag(id, from, to, steps = 16) {
      const g = await this.geometry(id);
      const at = (p) => [String(Math.round(g.x + p.x)), String(Math.round(g.y + p.y))];
      await x("mousemove", ...at(from));
      await x("mousedown", "1");
      for (let i = 1; i <= steps; i++) {
        const t = i / steps;
        await x("mousemove", ...at({ x: from.x + (to.x - from.x) * t, y: from.y + (to.y - from.y) * t }));
      }
      // Two last moves on the target: the drop lands where the pointer rests.
      await x("mousemove", ...at({ x: to.x + 1, y: to.y }));
      await x("mousemove", ...at(to));
      await x("mouseup", "1");
    },
    /** Focuses the window and presses a key chord ("ctrl+bracketleft") with real (XTEST) events. */
    async key(id, chord) {
      await x("windowfocus", "--sync", id);
      await x("key", "--clearmodifiers", chord);
    },
  };
}
