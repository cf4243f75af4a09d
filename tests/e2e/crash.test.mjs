// What a person wrote survives a crash, a file made again where another was
// deleted, and an agent writing while the service is away, on the real
// program and the service: a kill -9 of the program in the middle of a
// 300-file folder import leaves no empty file at the second device, also
// while the program stays down, nor on disk after the restart, and the next
// start says how far the import got; a file deleted on the second device
// while the program was down and made again at the same path opens with the
// new text only; `tq write` while the service is stopped answers at once,
// and the text reaches the second device once the service is back.
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync, readlinkSync, realpathSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { after, before, describe, it } from "node:test";
import { dropFolder } from "./lib/drop.mjs";
import { TOVRIN, suiteNeeds } from "./lib/paths.mjs";
import { startSignedIn } from "./lib/person.mjs";
import { waitFor } from "./lib/proc.mjs";
import { startService } from "./lib/service.mjs";
import { runTool, toolEnvOf } from "./lib/tools.mjs";

const skip = suiteNeeds();
const SWITCH = 'button[role=switch][aria-label="Allow local agent access"]';
const FOLDER = "big";
const COUNT = 300;
/** The dropped folder: 300 notes in 10 folders, each a few KB so the import takes a while. */
const SOURCE = Array.from({ length: COUNT }, (_, i) => [`d${i % 10}/note-${i}.md`, `# note ${i}\n${`line of note ${i}\n`.repeat(120)}`]);
const sourceOf = new Map(SOURCE.map(([p, t]) => [`${FOLDER}/${p}`, t]));

/** The program's own process (the one the driver started with this HOME): its id, to kill it and nothing else. */
function programPid(home) {
  const binary = realpathSync(TOVRIN);
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) !== binary) continue;
      const env = readFileSync(`/proc/${name}/environ`, "utf8").split("\0");
      if (env.includes(`HOME=${home}`)) return Number(name);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return null;
}

function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const full = join(dir, e.name);
    if (e.isDirectory()) out.push(...filesUnder(full));
    else out.push(full);
  }
  return out;
}

describe("nothing a person wrote is lost to a crash", { skip }, () => {
  let p;
  let h;
  let notes;
  let service2 = null;

  const folderOnDisk = () => join(p.home, "Tovrin", "Notes");
  const onDisk = (path) => join(folderOnDisk(), ...path.split("/"));
  const goTo = (path) =>
    h.page("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate', { state: null })); return true;", path);
  const openWorkspace = async () => {
    await goTo(`/w/${notes}`);
    await h.until(() => h.page("return !!document.querySelector('.tq-pane') && !document.body.innerText.includes('Encrypted workspace')"), {
      timeout: 60_000,
      what: "the workspace open and unlocked",
    });
  };
  const killProgram = async () => {
    const pid = programPid(p.home);
    assert.ok(pid, "the program's process");
    process.kill(pid, "SIGKILL");
    await waitFor(() => !existsSync(`/proc/${pid}`) || readFileSync(`/proc/${pid}/stat`, "utf8").split(" ")[2] === "Z", {
      timeout: 10_000,
      what: "the program gone",
    });
  };
  const editorText = () => h.page("return document.querySelector('.cm-content')?.innerText ?? null");

  before(async () => {
    p = await startSignedIn({ tag: "crash" });
    h = p.h;
    notes = p.ids.Notes;
    await openWorkspace();
  });

  after(async () => {
    await p?.stop();
    await service2?.stop();
  });

  it("a kill -9 mid-import of a 300-file folder: after the restart no file is empty on disk or at the second device, and the person is told", async (t) => {
    assert.ok(await dropFolder(p.app().session, ".tq-pane", FOLDER, SOURCE.map(([path, text]) => [path, { text }])), "the pane to drop on");
    await h.waitText(`Import "${FOLDER}"`);
    assert.ok(await h.clickButton('Copy into "Notes"'));
    const progress = () => h.page("const b = document.querySelector('[role=progressbar]'); return b ? Number(b.getAttribute('aria-valuenow')) : null;");
    await h.until(async () => ((await progress()) ?? 0) >= 40, { timeout: 60_000, what: "the import under way" });
    const at = await progress();
    await killProgram();
    assert.ok(at !== null && at < COUNT, `killed mid-way (${at} of ${COUNT} done)`);

    // While the killed program stays down, the second device lists no imported file without its text.
    const meanwhile = await p.secondDevice({ workspace: "Notes", writes: [], settle: { prefix: `${FOLDER}/`, count: 1 }, timeoutMs: 120_000 });
    const early = meanwhile.paths.filter((x) => x.startsWith(`${FOLDER}/`));
    t.diagnostic(`with the program down, the second device lists ${early.length} imported files`);
    assert.deepEqual(
      early.filter((x) => meanwhile.texts[x] !== sourceOf.get(x)),
      [],
      "files at the second device without their text while the program is down",
    );

    await p.restart();
    await openWorkspace();
    const notice = await h.until(
      async () => {
        const t = await h.pageText();
        return /Import of big was interrupted: (\d+) of 300 files imported/.exec(t);
      },
      { timeout: 90_000, what: "the notice of the interrupted import" },
    );
    const imported = Number(notice[1]);
    t.diagnostic(`killed at ${at} of ${COUNT} shown done; after the restart ${imported} imported`);
    // A file is shown done once this device keeps it: the kill takes none of them.
    assert.ok(imported >= at && imported <= COUNT, `${imported} imported, ${at} shown as done before the kill`);
    await p.shot("crash-import-notice.png");

    // The second device holds exactly the imported files, each with its whole text.
    const seen = await p.secondDevice({ workspace: "Notes", writes: [], settle: { prefix: `${FOLDER}/`, count: imported }, timeoutMs: 120_000 });
    const held = seen.paths.filter((x) => x.startsWith(`${FOLDER}/`));
    assert.equal(held.length, imported, "the second device holds the imported files and nothing more");
    const wrong = held.filter((x) => seen.texts[x] !== sourceOf.get(x));
    assert.deepEqual(wrong, [], "files at the second device without their text");

    // On disk: every imported file with its text, and no file left empty or cut.
    await h.until(() => held.every((x) => existsSync(onDisk(x)) && readFileSync(onDisk(x), "utf8") === sourceOf.get(x)), {
      timeout: 60_000,
      what: "every imported file on disk",
    });
    const bad = filesUnder(onDisk(FOLDER)).filter((f) => statSync(f).size === 0 || readFileSync(f, "utf8") !== sourceOf.get(relative(folderOnDisk(), f)));
    assert.deepEqual(bad, [], "files on disk that are empty or differ from what was dropped");
  });

  it("a file deleted on the second device while the program was down and made again at its path opens without the old text", async () => {
    await p.secondDevice({ workspace: "Notes", writes: [{ path: "again.md", text: "the old file's text\n" }] });
    await goTo(`/w/${notes}/f/again.md`);
    await h.until(async () => (await editorText())?.includes("the old file's text"), { timeout: 30_000, what: "the old text in the editor" });
    await h.until(() => existsSync(onDisk("again.md")) && readFileSync(onDisk("again.md"), "utf8") === "the old file's text\n", {
      what: "the old file on disk",
    });
    await killProgram();

    await p.secondDevice({ workspace: "Notes", deletes: ["again.md"], writes: [{ path: "again.md", text: "the new file's text\n" }] });
    await p.restart();
    await openWorkspace();
    await goTo(`/w/${notes}/f/again.md`);
    await h.until(async () => (await editorText())?.includes("the new file's text"), { timeout: 30_000, what: "the new text in the editor" });
    await h.until(() => readFileSync(onDisk("again.md"), "utf8") === "the new file's text\n", { timeout: 30_000, what: "the new file on disk" });
    // Whatever catch-up follows brings nothing of the old file back, here or at the other device.
    await new Promise((r) => setTimeout(r, 3_000));
    assert.doesNotMatch(await editorText(), /old file/);
    assert.equal(readFileSync(onDisk("again.md"), "utf8"), "the new file's text\n");
    const other = await p.secondDevice({ workspace: "Notes", writes: [], reads: ["again.md"] });
    assert.equal(other.texts["again.md"], "the new file's text\n");
  });

  it("tq write while the service is stopped answers at once, and the text arrives once the service is back", async (t) => {
    await goTo("/settings/storage");
    const switchState = () => h.page("const s = document.querySelector(arguments[0]); return s ? s.getAttribute('aria-checked') : null;", SWITCH);
    await h.until(async () => (await switchState()) !== null, { timeout: 20_000, what: "the storage settings' switch" });
    const session = p.app().session;
    await session.click(await session.find(SWITCH));
    await h.until(async () => (await switchState()) === "true", { what: "local agent access on" });
    await openWorkspace();
    const toolEnv = toolEnvOf(p.app());
    const tq = (args, opts) => runTool(join(p.home, ".tovrin", "tq.mjs"), args, toolEnv, opts);
    const ok = (r, what) => assert.equal(r.code, 0, `${what}: exit ${r.code}\n${r.err}`);
    ok(await tq(["write", "agent-log.md"], { input: "line 1\n" }), "tq write online");

    const { dataDir, port } = p.svc;
    await p.svc.stop();
    await h.until(() => h.page("return !document.body.innerText.includes('Synced')"), { timeout: 40_000, what: "the program offline" });
    const timed = async (args, input) => {
      const t0 = Date.now();
      const r = await tq(args, { input });
      return { r, ms: Date.now() - t0 };
    };
    const edit = await timed(["write", "agent-log.md"], "line 1\nline 2 written offline\n");
    ok(edit.r, "tq write of a file with text, offline");
    const made = await timed(["write", "offline/new.md"], "made while the service was away\n");
    ok(made.r, "tq write of a new file, offline");
    t.diagnostic(`offline tq write: ${edit.ms} ms for a file with text, ${made.ms} ms for a new file`);
    // The wait for a catch-up that cannot come was 8 s per call.
    assert.ok(edit.ms < 4_000 && made.ms < 4_000, `offline writes took ${edit.ms} ms and ${made.ms} ms`);
    assert.equal((await tq(["cat", "agent-log.md"])).out, "line 1\nline 2 written offline\n");

    service2 = await startService({ dataDir, port });
    await waitFor(
      async () => {
        const seen = await p.secondDevice({ workspace: "Notes", writes: [], reads: ["agent-log.md", "offline/new.md"], timeoutMs: 30_000 });
        return seen.texts["agent-log.md"] === "line 1\nline 2 written offline\n" && seen.texts["offline/new.md"] === "made while the service was away\n";
      },
      { timeout: 90_000, interval: 2_000, what: "the offline writes at the second device" },
    );
  });
});
