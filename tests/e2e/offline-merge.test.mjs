// Two devices of one person, both offline, on the real program and the
// service: the program loses the service (stopped, then started again on the
// same data folder and port) while a second device is cut off on its own.
// Meanwhile both make the same new path with different texts, and the second
// device deletes a file the program edits. Once both are back, both texts of
// the new path and the edit are on both devices and on the person's disk.
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { suiteNeeds } from "./lib/paths.mjs";
import { ACCOUNT, startSignedIn } from "./lib/person.mjs";
import { waitFor } from "./lib/proc.mjs";
import { startSecondDevice, bundleSecondDevice } from "./lib/road.mjs";
import { startService } from "./lib/service.mjs";
import { runTool, toolEnvOf } from "./lib/tools.mjs";

const CONTROL = "\uE009";
const END = "\uE010";
const skip = suiteNeeds();

describe("two devices offline", { skip, timeout: 600_000 }, () => {
  let run;
  let svc;
  let restarted = null;
  let wsId;
  let folder;
  let device;

  const app = () => run.app();
  const page = (body, ...args) => run.h.page(body, ...args);
  const until = (fn, opts) => run.h.until(fn, opts);
  const onDisk = (p) => join(folder, ...p.split("/"));
  const disk = (p) => (existsSync(onDisk(p)) ? readFileSync(onDisk(p), "utf8") : null);
  const waitDisk = (p, text, timeout = 30_000) => waitFor(() => disk(p) === text, { timeout, what: `${p} on disk holding ${JSON.stringify(text)}` });
  const go = (to) => run.h.load("location.assign(arguments[0]);", to);
  const live = () => page(`return !!document.querySelector('[aria-label="Synced · live"]');`);
  const editorElement = async () => {
    await until(() => page("return !!document.querySelector('.cm-content[contenteditable=true]')"), { timeout: 20_000, what: "the text editor" });
    const el = await app().session.find(".cm-content");
    await app().x.focus(await app().x.waitWindow("Tovrin"));
    await app().session.click(el);
    return el;
  };
  const editorText = () =>
    page(`const c = document.querySelector('.cm-content');
      return c ? [...c.querySelectorAll('.cm-line')].map((l) => l.textContent).join('\\n') : null;`);

  before(async () => {
    run = await startSignedIn({ tag: "offline-merge", first: "Notes" });
    svc = run.svc;
    wsId = run.ids.Notes;
    folder = join(run.home, "Tovrin", "Notes");
    device = await bundleSecondDevice(join(run.home, "..", "second-device-offline.mjs"));
  });

  after(async () => {
    await restarted?.stop();
    await run?.stop();
  });

  it("keeps both texts of a path made on both, and an edit of a file deleted on the other", async () => {
    // A file both devices know, whole, before either goes offline.
    await run.secondDevice({ workspace: "Notes", writes: [{ path: "plan.md", text: "first line\n" }] });
    await waitDisk("plan.md", "first line\n");
    await go(`/w/${wsId}/f/plan.md`);
    await until(async () => (await editorText()) === "first line\n", { timeout: 20_000, what: "plan.md in the editor" });
    await until(live, { timeout: 20_000, what: "the program connected" });

    // The second device is cut off and makes its changes there.
    const release = join(run.home, "..", "release-offline");
    const other = startSecondDevice(device, { server: svc.url, ...ACCOUNT }, {
      workspace: "Notes",
      writes: [{ path: "same-new.md", text: "typed on the other device" }],
      deletesAfter: ["plan.md"],
      partition: { releaseFile: release },
      settle: [
        { prefix: "same-new", count: 2 },
        { prefix: "plan (conflict", count: 1 },
      ],
      timeoutMs: 240_000,
    });
    const ended = other.done.then((answer) => ({ answer }), (error) => ({ error }));
    let answer;
    try {
      await Promise.race([
        waitFor(() => other.lines().find((l) => l.held), { timeout: 60_000, what: "the other device's changes, made offline" }),
        ended.then(({ error, answer: a }) => {
          throw error ?? new Error(`the other device ended early: ${JSON.stringify(a)}`);
        }),
      ]);

      // The program loses the service.
      const { port, dataDir } = svc;
      await svc.stop();
      await until(async () => !(await live()), { timeout: 30_000, what: "the program offline" });

      // Offline, the program edits plan.md and makes same-new.md.
      await editorElement();
      await app().session.chord([CONTROL, END]);
      await app().session.sendKeys(await app().session.find(".cm-content"), "edited here offline");
      await waitDisk("plan.md", "first line\nedited here offline");
      await go(`/w/${wsId}/shared`);
      await until(() => run.h.clickButton("New file"), { what: 'the "New file" button' });
      await until(() => run.h.typeInto('input[placeholder="notes/todo.md"]', "same-new.md"), { what: "the new-file form" });
      assert.ok(await run.h.clickButton("Create"));
      await until(async () => (await page("return decodeURIComponent(location.pathname)")) === `/w/${wsId}/f/same-new.md`, {
        timeout: 20_000,
        what: "same-new.md opened",
      });
      await app().session.sendKeys(await editorElement(), "typed on this device");
      await waitDisk("same-new.md", "typed on this device");

      // The service comes back; the program reconnects first, then the other device.
      restarted = await startService({ port, dataDir });
      await until(live, { timeout: 60_000, what: "the program connected again" });
    } finally {
      writeFileSync(release, "");
    }
    ({ answer } = await ended.then(({ error, answer: a }) => {
      if (error) throw error;
      return { answer: a };
    }));
    assert.equal(answer.ok, true, JSON.stringify(answer));
    // What the person's disk holds, for the messages below.
    const onDiskNow = () => JSON.stringify(Object.fromEntries(Object.keys(answer.texts).map((n) => [n, disk(n)])));

    // The other device: both texts of the new path, and the edit beside the deleted file's path.
    const names = Object.keys(answer.texts).sort();
    const sameNew = names.filter((n) => n.startsWith("same-new"));
    assert.deepEqual(sameNew.length, 2, `the paths: ${names.join(", ")}`);
    assert.ok(sameNew.includes("same-new.md"));
    assert.match(sameNew.find((n) => n !== "same-new.md"), /^same-new \(conflict [0-9a-f]{8}\)\.md$/);
    assert.deepEqual(sameNew.map((n) => answer.texts[n]).sort(), ["typed on the other device", "typed on this device"], `on disk: ${onDiskNow()}`);
    const kept = names.find((n) => n.startsWith("plan (conflict"));
    assert.match(kept, /^plan \(conflict [0-9a-f]{8}\)\.md$/);
    assert.equal(answer.texts[kept], "first line\nedited here offline", `on disk: ${onDiskNow()}`);
    assert.ok(!answer.paths.includes("plan.md"), "the delete still holds for the path itself");

    // The program: the same texts on the person's disk and in its file tree.
    for (const name of [...sameNew, kept]) await waitDisk(name, answer.texts[name], 60_000);
    await go(`/w/${wsId}/shared`);
    for (const name of [...sameNew, kept]) {
      await until(async () => (await run.h.pageText()).includes(name), { timeout: 20_000, what: `${name} in the tree` });
    }
    await run.shot("offline-merge-tree.png");
  });
});

// Online, the second device deletes a file the program has just read (its
// document stays open a while after the read), and an agent writes the path
// once the delete has reached the program: the write makes a new file at
// the path, on both devices and on the disk, rather than going into the
// deleted file's document where no entry names it.
describe("a delete online, then an agent's write at the path", { skip, timeout: 300_000 }, () => {
  const SWITCH = 'button[role=switch][aria-label="Allow local agent access"]';
  let run;
  let folder;
  let toolEnv;

  const page = (body, ...args) => run.h.page(body, ...args);
  const tq = (args, opts) => runTool(join(run.home, ".tovrin", "tq.mjs"), args, toolEnv, opts);
  const onDisk = (p) => join(folder, ...p.split("/"));
  const disk = (p) => (existsSync(onDisk(p)) ? readFileSync(onDisk(p), "utf8") : null);
  const waitDisk = (p, text, timeout = 30_000) => waitFor(() => disk(p) === text, { timeout, what: `${p} on disk holding ${JSON.stringify(text)}` });
  const ok = (r, what) => assert.equal(r.code, 0, `${what}: exit ${r.code}\n${r.err}`);

  before(async () => {
    run = await startSignedIn({ tag: "delete-then-write" });
    folder = join(run.home, "Tovrin", "Notes");
    toolEnv = toolEnvOf(run.app());
    await run.h.load("location.assign(arguments[0]);", "/settings/storage");
    await run.h.until(() => page("return !!document.querySelector(arguments[0])", SWITCH), { timeout: 20_000, what: "the agent access switch" });
    await run.app().session.click(await run.app().session.find(SWITCH));
    await waitFor(() => existsSync(join(run.home, ".tovrin", "agent.prod.json")), { what: "the endpoint file" });
    await run.h.load("location.assign(arguments[0]);", `/w/${run.ids.Notes}`);
  });

  after(async () => {
    await run?.stop();
  });

  it("writes a new file at the path, on both devices and on the disk", async () => {
    await run.secondDevice({ workspace: "Notes", writes: [{ path: "plan.md", text: "first line\n" }] });
    await waitDisk("plan.md", "first line\n");
    const cat = await tq(["-w", "Notes", "cat", "plan.md"]);
    ok(cat, "tq cat");
    assert.equal(cat.out, "first line\n");

    // The other device deletes the file and then waits for a file at its path again.
    const other = run.secondDevice({ workspace: "Notes", writes: [], deletes: ["plan.md"], settle: { prefix: "plan", count: 1 }, timeoutMs: 120_000 });
    // Read over and over until the delete is here, so the program's document of the file is open when it arrives.
    await waitFor(
      async () => {
        ok(await tq(["-w", "Notes", "cat", "plan.md"]), "tq cat");
        const ls = await tq(["-w", "Notes", "ls"]);
        ok(ls, "tq ls");
        return !ls.out.split("\n").includes("plan.md");
      },
      { timeout: 60_000, interval: 0, what: "the delete reaching the program" },
    );
    const text = "first line\nwritten by an agent after the delete\n";
    ok(await tq(["-w", "Notes", "write", "plan.md"], { input: text }), "tq write");

    const answer = await other;
    assert.equal(answer.ok, true, JSON.stringify(answer));
    const names = answer.paths.filter((p) => p.startsWith("plan")).sort();
    assert.deepEqual(names, ["plan.md"], `the other device's paths: ${names.join(", ")}`);
    assert.equal(answer.texts["plan.md"], text);
    await waitDisk("plan.md", text);
    assert.equal((await tq(["-w", "Notes", "cat", "plan.md"])).out, text);
  });
});
