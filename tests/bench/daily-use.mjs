#!/usr/bin/env node
// What a person does every minute, as the workspace grows: the real program
// signed in with the service on its workspace "Notes", which a second device
// fills with small text files (`fill` of tests/e2e/fixtures/second-device.ts).
// The few-files floor is measured first in the same run, on the same
// program, with FEW files; then again at each of --sizes once every file is
// on this device's disk; then, with --restart-at files on the device, the
// note opened after a reload, after a restart and by a link to the running
// program, the file tree after a restart, and the page's memory after the
// drain and after the restart.
//
//   node tests/bench/daily-use.mjs [--sizes 10000,30000] [--restart-at 40000|none] [--samples 5]
//
// Each figure is timed in the page (performance.now()) from the event a
// person's action makes until the first animation frame at which the page
// shows its result, and is the median of --samples tries (the jump search's
// per-key figure: of every key of every try).
// Needs the build (build/desktop/tovrin, or TQ_TOVRIN_BIN) and the
// end-to-end tools (Xvfb, WebKitWebDriver).
import { spawn } from "node:child_process";
import { join } from "node:path";
import { TOVRIN } from "../e2e/lib/paths.mjs";
import { startSignedIn } from "../e2e/lib/person.mjs";
import { waitFor } from "../e2e/lib/proc.mjs";
import { countFiles, descendants, pssByName, quiet } from "./lib/memory.mjs";

function flag(name, fallback) {
  const at = process.argv.indexOf(name);
  return at === -1 ? fallback : process.argv[at + 1];
}
const FEW = 10;
// "--sizes none" measures only the restart rows.
const sizesFlag = flag("--sizes", "10000,30000");
const sizes = sizesFlag === "none" ? [] : sizesFlag.split(",").map(Number);
// "--restart-at none" measures only the interactive rows.
const restartFlag = flag("--restart-at", "40000");
const restartAt = restartFlag === "none" ? null : Number(restartFlag);
const samples = Number(flag("--samples", "5"));
if (sizes.some((n, i) => !Number.isInteger(n) || n <= FEW || (i > 0 && n <= sizes[i - 1]))) throw new Error(`--sizes takes growing whole numbers above ${FEW}`);
if (sizes.length === 0 && restartAt === null) throw new Error("--sizes none and --restart-at none leave nothing to measure");
if (restartAt !== null && (!Number.isInteger(restartAt) || restartAt <= FEW || restartAt < (sizes[sizes.length - 1] ?? 0))) throw new Error("--restart-at takes a whole number no smaller than the last size");
if (!Number.isInteger(samples) || samples < 1) throw new Error("--samples takes a whole number");

// The second device holds every written document: more heap than the default for tens of thousands.
process.env.NODE_OPTIONS = [process.env.NODE_OPTIONS, "--max-old-space-size=8192"].filter(Boolean).join(" ");
process.env.TQ_SHELL_CONSOLE ??= "1";

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
const noteOf = (i) => `bulk/p${Math.floor(i / 50)}/f${i}.md`;

// Page helpers, installed once per page: `__tqUntil(cond)` resolves with
// performance.now() at the first animation frame at which cond() holds.
const HELPERS = `
  if (!window.__tqUntil) {
    window.__tqUntil = (cond, timeout = 580000) => new Promise((resolve, reject) => {
      const start = performance.now();
      const tick = () => {
        let ok = false;
        try { ok = !!cond(); } catch {}
        if (ok) return resolve(performance.now());
        if (performance.now() - start > timeout) return reject(new Error('timed out: ' + cond));
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    window.__tqEditorText = () => document.querySelector('.cm-content')?.textContent ?? '';
    window.__tqGo = (path) => { history.pushState({}, '', path); dispatchEvent(new PopStateEvent('popstate')); };
    window.__tqCtrlK = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true, cancelable: true }));
    window.__tqJumpField = () => document.querySelector('input[aria-label="Jump to"]');
    window.__tqSetField = (el, value) => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    };
    window.__tqRow = (name) => [...document.querySelectorAll('.tq-shared-row.is-folder')].find((r) => r.querySelector('.tq-shared-name')?.textContent === name);
    window.__tqDirOpen = (name) => __tqRow(name)?.querySelector('.tq-shared-chevron')?.style.transform === 'rotate(90deg)';
    // A long tree draws only the rows near what shows: the page is scrolled down, as a person would, until find() holds.
    window.__tqScrollTo = async (find) => {
      const pane = document.querySelector('.tq-shared').parentElement;
      for (let top = 0; !find(); top += pane.clientHeight) {
        if (top > pane.scrollHeight) throw new Error('not in the tree: ' + find);
        pane.scrollTop = top;
        let frames = 0;
        await __tqUntil(() => find() || ++frames > 3);
      }
    };
    // Until the note's text shows: the last frame with "Unlocking…" on the page and the first with an empty editor.
    window.__tqNoteShown = async (text) => {
      let unlocking = null;
      let empty = null;
      const at = await __tqUntil(() => {
        const now = performance.now();
        if (document.body.textContent.includes('Unlocking…')) unlocking = now;
        const cm = document.querySelector('.cm-content');
        if (cm && empty === null && cm.textContent === '') empty = now;
        return __tqEditorText().startsWith(text);
      });
      return { at, unlocking, empty };
    };
  }
`;

const p = await startSignedIn({ tag: "daily-use" });
const wsId = p.ids.Notes;
const folder = join(p.home, "Tovrin", "Notes", "bulk");
// A note after a restart at tens of thousands of files has taken longer than the driver's default 30 s.
const SCRIPT_TIMEOUT_MS = 300_000;
let timeoutsOf = null;
const run = async (body, ...args) => {
  const session = p.app().session;
  if (timeoutsOf !== session) {
    await session.setTimeouts({ script: SCRIPT_TIMEOUT_MS });
    timeoutsOf = session;
  }
  return session.evalPromise(HELPERS + body, ...args);
};
const webPid = () => descendants(p.app().driver.child.proc.pid);
const pageMiB = async () => {
  await quiet(webPid);
  const byName = pssByName(webPid());
  return Object.entries(byName)
    .filter(([name]) => /WebProces/i.test(name))
    .reduce((s, [, mib]) => s + mib, 0);
};

let have = 0;
async function fillTo(n) {
  await p.secondDevice({ workspace: "Notes", writes: [], fill: { prefix: "bulk", from: have, to: n }, timeoutMs: 120_000 + n * 60 });
  await waitFor(() => countFiles(folder) >= n || null, { timeout: 120_000 + n * 20, interval: 500, what: `${n} files on disk` });
  await quiet(webPid);
  have = n;
}

/** Opens the Shared Files page with the folder of note `i` open. */
async function showFolderOf(i) {
  await run(
    `__tqGo(arguments[0]);
     await __tqUntil(() => __tqRow('bulk/'));
     if (!__tqDirOpen('bulk/')) __tqRow('bulk/').click();
     await __tqScrollTo(() => __tqRow(arguments[1]));
     if (!__tqDirOpen(arguments[1])) __tqRow(arguments[1]).click();
     await __tqScrollTo(() => [...document.querySelectorAll('.tq-shared-name')].some((n) => n.textContent === arguments[2]));`,
    `/w/${wsId}/shared`,
    `p${Math.floor(i / 50)}/`,
    `f${i}.md`,
  );
}

/** The interactive rows at the current size; `base` picks notes not opened before. */
async function measureRows(base) {
  const row = { jumpKey: [], jumpOpen: [], openNote: [], typing: [], stall: [] };
  for (let s = 0; s < samples; s++) {
    // Opening a note from Shared Files: the click on its name until its text shows.
    const i = base + s;
    await showFolderOf(i);
    row.openNote.push(
      await run(
        `const b = [...document.querySelectorAll('.tq-shared-name')].find((n) => n.textContent === arguments[0]);
         const t0 = performance.now(); b.click();
         return (await __tqUntil(() => __tqEditorText().startsWith(arguments[1]))) - t0;`,
        `f${i}.md`,
        `note ${i}`,
      ),
    );
    // Ctrl+K until the field has the focus, then each key of a query until the results show it.
    row.jumpOpen.push(
      await run(`const t0 = performance.now(); __tqCtrlK();
                 return (await __tqUntil(() => __tqJumpField() && document.activeElement === __tqJumpField())) - t0;`),
    );
    // The same keys at every size, so each size's median is over the same
    // keys: a few-files note's own path, the first key matching every file.
    const query = noteOf(s % FEW);
    const perKey = await run(
      `const q = arguments[0]; const out = [];
       for (let k = 1; k <= q.length; k++) {
         const typed = q.slice(0, k);
         const t0 = performance.now();
         __tqSetField(__tqJumpField(), typed);
         const shown = () => { const first = document.querySelector('[role=listbox] [role=option]'); return first && first.textContent.toLowerCase().includes(typed); };
         out.push((await __tqUntil(shown)) - t0);
       }
       __tqJumpField().dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
       await __tqUntil(() => !__tqJumpField());
       return out;`,
      query,
    );
    row.jumpKey.push(...perKey);
    // Typing in the open note, one character a key, then the longest gap between frames in the 3 s after.
    const typed = await run(
      `const cm = document.querySelector('.cm-content'); cm.focus();
       const sel = getSelection(); sel.selectAllChildren(cm); sel.collapseToEnd();
       const out = [];
       for (let k = 0; k < 12; k++) {
         const before = __tqEditorText().length;
         const t0 = performance.now();
         document.execCommand('insertText', false, 'x');
         out.push((await __tqUntil(() => __tqEditorText().length > before)) - t0);
         await new Promise((r) => setTimeout(r, 60));
       }
       const start = performance.now(); let last = start; let longest = 0;
       await new Promise((resolve) => {
         const tick = (now) => { longest = Math.max(longest, now - last); last = now; if (now - start < 3000) requestAnimationFrame(tick); else resolve(); };
         requestAnimationFrame(tick);
       });
       return { perKey: out, longest };`,
    );
    row.typing.push(median(typed.perKey));
    row.stall.push(typed.longest);
  }
  return Object.fromEntries(Object.entries(row).map(([k, v]) => [k, median(v)]));
}

/**
 * Runs an async page body that may outlast one driver request (a page busy
 * for minutes after a restart answers no request meanwhile): started in the
 * page, its answer kept there, and asked for again until it is there or
 * LATER_LIMIT_MS pass.
 */
const LATER_LIMIT_MS = 600_000;
let laterTag = 0;
async function later(body, ...args) {
  const tag = `t${++laterTag}`;
  await run(
    `window.__tqLater ??= {};
     const tag = arguments[0];
     const rest = Array.prototype.slice.call(arguments, 1);
     (async function () { ${body} }).apply(null, rest).then((v) => (window.__tqLater[tag] = { ok: true, v }), (e) => (window.__tqLater[tag] = { ok: false, e: String(e && e.message ? e.message : e) }));
     return true;`,
    tag,
    ...args,
  );
  const deadline = Date.now() + LATER_LIMIT_MS;
  for (;;) {
    let r = null;
    try {
      r = await p.app().session.exec("return (window.__tqLater || {})[arguments[0]] ?? null", tag);
    } catch (e) {
      if (Date.now() > deadline) throw e;
    }
    if (r) {
      if (!r.ok) throw new Error(r.e);
      return r.v;
    }
    if (Date.now() > deadline) throw new Error(`no answer in ${LATER_LIMIT_MS / 1000} s`);
    await new Promise((res) => setTimeout(res, 200));
  }
}

/** The note's text after a reload of the page on its route, in ms since the page's start. */
async function reloadToText(i) {
  await p.h.load("location.assign(arguments[0]); return true;", `/w/${wsId}/f/${noteOf(i)}`);
  return later(`return __tqNoteShown(arguments[0]);`, `note ${i}`);
}

/** A restart with a link to the note handed to the program's first start, in ms since the page's start. */
async function restartToText(i) {
  await p.restart([`tq://w/${wsId}/f/${noteOf(i)}`]);
  return later(`return __tqNoteShown(arguments[0]);`, `note ${i}`);
}

/** A second start with a link, as the desktop's link handler runs it: its spawn until the running page shows the note. */
async function linkToText(i) {
  await later(`__tqGo(arguments[0]); await __tqUntil(() => document.querySelector('[data-workspace-view]')); return true;`, `/w/${wsId}/shared`);
  const since = await run("return performance.now();");
  const child = spawn(TOVRIN, [`tq://w/${wsId}/f/${noteOf(i)}`], { env: p.app().env, stdio: "ignore" });
  try {
    const at = await later(`return __tqUntil(() => __tqEditorText().startsWith(arguments[0]));`, `note ${i}`);
    return at - since;
  } finally {
    // The second start hands the link on and exits by itself; one that hangs is not left behind.
    if (child.exitCode === null) child.kill();
  }
}

/** A restart, then the file tree: the Shared Files route until a click on the folder shows its rows, in ms since the page's start. */
async function restartToTree() {
  await p.restart();
  return later(
    `await __tqUntil(() => document.querySelector('[data-workspace-view]'));
     __tqGo(arguments[0]);
     await __tqUntil(() => __tqRow('bulk/'));
     __tqRow('bulk/').click();
     return __tqUntil(() => __tqRow('p0/'));`,
    `/w/${wsId}/shared`,
  );
}

/** Where a note's wait went: "Unlocking…" last shown, the editor first empty, the text, ms since the page's start. */
const phases = (ph) => `unlocking until ${ph.unlocking === null ? "-" : ph.unlocking.toFixed(0)}, empty editor from ${ph.empty === null ? "-" : ph.empty.toFixed(0)}, text at ${ph.at.toFixed(0)}`;

async function restartRows(base, label) {
  const r = { reload: [], restart: [], link: [], tree: [] };
  for (let s = 0; s < Math.min(samples, 3); s++) {
    const reload = await reloadToText(base + 3 * s);
    r.reload.push(reload.at);
    r.link.push(await linkToText(base + 3 * s + 1));
    const restart = await restartToText(base + 3 * s + 2);
    r.restart.push(restart.at);
    r.tree.push(await restartToTree());
    console.log(`${label}: reload ${phases(reload)}; restart ${phases(restart)}; the web processes once quiet after the restart: ${(await pageMiB()).toFixed(0)} MiB`);
  }
  return Object.fromEntries(Object.entries(r).map(([k, v]) => [k, median(v)]));
}

const table = [];
try {
  await fillTo(FEW);
  const few = await measureRows(0);
  const fewRestart = restartAt === null ? null : await restartRows(0, `${FEW} files`);
  console.log(`${FEW} files: ${JSON.stringify(few)}${fewRestart ? " " + JSON.stringify(fewRestart) : ""}`);
  await quiet(webPid);
  for (const n of sizes) {
    const t = performance.now();
    await fillTo(n);
    console.log(`${n} files on disk after ${((performance.now() - t) / 1000).toFixed(1)} s`);
    table.push({ n, rows: await measureRows(n - 50 - samples) });
    console.log(`${n} files: ${JSON.stringify(table[table.length - 1].rows)} (few files: ${JSON.stringify(few)})`);
  }
  const names = {
    jumpKey: "jump search, per key to results",
    jumpOpen: "jump search, Ctrl+K to the field",
    openNote: "open a note from Shared Files, click to text",
    stall: "longest stall in the 3 s after a pause in typing",
    typing: "typing, per key",
  };
  const goal = { jumpKey: 1.5, jumpOpen: 1.5, openNote: 1.5, stall: 1.5, typing: 1.2 };
  console.log(`daily use: medians of ${samples} tries, ms; the few-files floor (${FEW} files) measured first in the same run`);
  console.log(`| row | few files | ${table.map((t) => `${t.n} files | ratio`).join(" | ")} | goal |`);
  for (const k of Object.keys(names)) {
    const cells = table.map((t) => `${t.rows[k].toFixed(0)} | ${(t.rows[k] / few[k]).toFixed(2)}×`).join(" | ");
    console.log(`| ${names[k]} | ${few[k].toFixed(0)} | ${cells} | ≤ ${goal[k]}× |`);
  }
  if (restartAt !== null) {
    if (restartAt > have) await fillTo(restartAt);
    const drainMiB = await pageMiB();
    const many = await restartRows(restartAt - 50, `${restartAt} files`);
    const restartMiB = await pageMiB();

    const rnames = {
      reload: "a note after a reload on its route, page start to text",
      restart: "a note after a restart with its link, page start to text",
      link: "a note by link to the running program, to text",
      tree: "the file tree after a restart, page start to the folder's rows",
    };
    console.log(`| at ${restartAt} files | few files | many files | ratio | goal |`);
    for (const k of Object.keys(rnames)) console.log(`| ${rnames[k]} | ${fewRestart[k].toFixed(0)} | ${many[k].toFixed(0)} | ${(many[k] / fewRestart[k]).toFixed(2)}× | ≤ 1.5× |`);
    console.log(`| the page's memory (web processes, PSS) | after the drain ${drainMiB.toFixed(0)} MiB | after the restarts ${restartMiB.toFixed(0)} MiB | ${(restartMiB / drainMiB).toFixed(2)}× | ≤ 1× |`);
  }
} finally {
  await p.stop();
}
