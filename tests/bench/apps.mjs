// Apps in the real program, each figure beside a baseline of the same run:
//
// 1. Opening an installed app, from the click on its sidebar link (a route
//    change) to the frame's "tq-app-ready", beside loading the same
//    index.html (the same tqapp address, runtime included) in a bare frame
//    the benchmark adds to the main window, also to its "tq-app-ready".
// 2. An app's `tq.writeFile` until the file holds the text on disk, beside
//    typing the same number of characters in the desktop editor until the
//    file holds them on disk. Both are driven through WebDriver, so each
//    carries one driver round trip.
//
//   node tests/bench/apps.mjs [--runs N]      (default 5 of each, alternating)
//
// Needs the build (`build/desktop/tovrin` and `dist/cli/tq.mjs`), Xvfb and
// WebKitWebDriver, as the end-to-end tests do.
import { cpSync, existsSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appProbe, appProbeWithin } from "../e2e/lib/app-probe.mjs";
import { REPO } from "../e2e/lib/paths.mjs";
import { startSignedIn } from "../e2e/lib/person.mjs";
import { waitFor } from "../e2e/lib/proc.mjs";
import { mintSeat } from "../e2e/lib/seat.mjs";
import { runTool } from "../e2e/lib/tools.mjs";

const runsAt = process.argv.indexOf("--runs");
const RUNS = runsAt > 0 ? Number(process.argv[runsAt + 1]) : 5;
const TQ = join(REPO, "dist", "cli", "tq.mjs");
const FIXTURE = join(REPO, "tests", "e2e", "fixtures", "jot-app");

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (ms) => `${ms.toFixed(1)} ms`;

/** Polls the file every 5 ms until it holds `text`; resolves the moment it does. */
function fileHolds(file, text, timeout = 30_000) {
  return new Promise((resolve, reject) => {
    const end = Date.now() + timeout;
    const tick = () => {
      try {
        if (existsSync(file) && readFileSync(file, "utf8").includes(text)) return resolve(performance.now());
      } catch {
        // mid-write: try again
      }
      if (Date.now() > end) return reject(new Error(`${file} never held ${JSON.stringify(text)}`));
      setTimeout(tick, 5);
    };
    tick();
  });
}

const p = await startSignedIn({ tag: "bench-apps" });
try {
  const h = p.h;
  const session = () => p.app().session;
  const wsId = p.ids.Notes;
  const folder = join(p.home, "Tovrin", "Notes");
  const agentHome = mkdtempSync(join(tmpdir(), "tq-bench-agent-"));
  const env = { ...process.env, HOME: agentHome, TQ_SEATS_DIR: join(agentHome, ".tovrin", "seats") };
  delete env.TQ_SEAT;
  const tq = async (args) => {
    const r = await runTool(TQ, args, env);
    if (r.code !== 0) throw new Error(`tq ${args.join(" ")}: ${r.err}`);
  };
  await tq(["seat", "add", await mintSeat(h, p.home, wsId, "Bench agent"), "--name", "bench"]);
  const dir = join(agentHome, "jot");
  cpSync(FIXTURE, dir, { recursive: true });
  await tq(["app", "create", "jot"]);
  await tq(["app", "draft", "push", "jot", dir]);
  await tq(["app", "save", "jot"]);
  await waitFor(() => existsSync(join(folder, "_tqApps", "jot", "code", "0.0.1", "app.js")), { timeout: 30_000, what: "jot on disk" });

  const probe = (op, ...args) => appProbe(session(), op, ...args);

  // One route change from the workspace page to the app, timed in the page.
  const openOnce = async () => {
    await h.load("location.assign(arguments[0]); return true;", `/w/${wsId}`);
    await h.until(() => h.page("return !!document.querySelector('a[href$=\"/app/jot\"]')"), { timeout: 30_000, what: "jot in the sidebar" });
    return session().evalPromise(
      `return await new Promise((resolve) => {
         const t0 = performance.now();
         addEventListener('message', function on(e) {
           if (!e.data || e.data.type !== 'tq-app-ready') return;
           const f = document.querySelector('iframe[data-tq-app-frame]');
           if (!f || e.source !== f.contentWindow) return;
           removeEventListener('message', on);
           resolve({ ms: performance.now() - t0, src: f.src });
         });
         document.querySelector('a[href$="/app/jot"]').click();
       });`,
    );
  };
  // The same address in a frame of the main window with nothing around it.
  const bareOnce = (src, i) =>
    session().evalPromise(
      `const [src, i] = args;
       return await new Promise((resolve) => {
         const f = document.createElement('iframe');
         f.setAttribute('sandbox', 'allow-scripts allow-same-origin');
         f.style.cssText = 'position:fixed;inset:0;width:100%;height:100%;border:0;z-index:9';
         const t0 = performance.now();
         addEventListener('message', function on(e) {
           if (e.source !== f.contentWindow || !e.data || e.data.type !== 'tq-app-ready') return;
           removeEventListener('message', on);
           const ms = performance.now() - t0;
           f.remove();
           resolve(ms);
         });
         f.src = src + '?bare=' + i;
         document.body.appendChild(f);
       });`,
      src,
      i,
    );

  const opens = [];
  const bares = [];
  let src = null;
  await openOnce(); // warm-up: registration and the first file wait
  for (let i = 0; i < RUNS; i++) {
    const o = await openOnce();
    opens.push(o.ms);
    src = o.src;
    bares.push(await bareOnce(src, i));
  }

  // Writes: the app's tq.writeFile, then the editor, alternating.
  const appWrites = [];
  const editorWrites = [];
  const editorPath = "bench/editor.md";
  const editorFile = join(folder, editorPath);
  await p.secondDevice({ workspace: "Notes", writes: [{ path: editorPath, text: "start\n" }] });
  await fileHolds(editorFile, "start");
  for (let i = 0; i < RUNS; i++) {
    await h.load("location.assign(arguments[0]); return true;", `/w/${wsId}/app/jot`);
    await waitFor(() => appProbeWithin(session(), 1000, "ping").catch(() => null), { timeout: 30_000, what: "the app" });
    const word = `w${i}x${Date.now() % 100000}`;
    const t0 = performance.now();
    await probe("writeFile", `bench-${i}.txt`, word);
    appWrites.push((await fileHolds(join(folder, "_tqApps", "jot", "data", `bench-${i}.txt`), word)) - t0);

    await h.load("location.assign(arguments[0]); return true;", `/w/${wsId}/f/${editorPath}`);
    const editor = await waitFor(() => session().find(".cm-content").catch(() => null), { timeout: 30_000, what: "the editor" });
    await session().click(editor);
    const typed = `e${i}x${Date.now() % 100000}`.slice(0, word.length).padEnd(word.length, "z");
    const t1 = performance.now();
    await session().sendKeys(editor, typed);
    editorWrites.push((await fileHolds(editorFile, typed)) - t1);
  }

  const row = (label, xs, base, baseLabel) =>
    console.log(
      `${label}: median ${fmt(median(xs))} (${fmt(Math.min(...xs))}–${fmt(Math.max(...xs))})  |  ${baseLabel}: median ${fmt(median(base))} (${fmt(Math.min(...base))}–${fmt(Math.max(...base))})  |  ratio ${(median(xs) / median(base)).toFixed(2)}`,
    );
  console.log(`apps benchmark, ${RUNS} runs of each`);
  row("open an installed app (route change → tq-app-ready)", opens, bares, "same index.html in a bare frame");
  row("app tq.writeFile → file on disk", appWrites, editorWrites, "desktop editor typing → file on disk");
} finally {
  await p.stop();
}
