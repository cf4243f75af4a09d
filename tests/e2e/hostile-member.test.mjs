// What a hostile member of a workspace can make the disk mirror write, on the
// real program and the service. A second device on the client's own engine
// writes what any member can send (past its own path rule where that rule
// would stop it): a git repository whose config runs a command, tool folders,
// names with control characters, a name and a path longer than a disk holds,
// a text over the largest text file, a blob over the largest synced file, and
// a second workspace named like the person's own. The person's disk is then
// checked: nothing under `.git`, `git status` in the folder runs nothing,
// nothing half made, the refused writes refused at the writer with their
// limit, the other workspace in "Notes 2" and the person's own `plan.md` intact.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { suiteNeeds } from "./lib/paths.mjs";
import { startSignedIn } from "./lib/person.mjs";
import { waitFor } from "./lib/proc.mjs";

const skip = suiteNeeds({ commands: ["git"] });
const MB = 1_048_576;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// eslint-disable-next-line no-control-regex -- what no name on disk may hold
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

describe("what a hostile member can make the disk mirror write", { skip }, () => {
  let p;
  let folder;
  before(async () => {
    p = await startSignedIn({ tag: "hostile-member" });
    folder = join(p.home, "Tovrin", "Notes");
  });
  after(async () => {
    await p?.stop();
  });

  const onDisk = (path) => join(folder, ...path.split("/"));
  const holds = (path, text) => existsSync(onDisk(path)) && readFileSync(onDisk(path), "utf8") === text;
  /** Writes to the person's "Notes" ending with a marker file; waits until the marker is on disk and a little longer. */
  const member = async (writes, marker) => {
    const answer = await p.secondDevice({ workspace: "Notes", workspaceId: p.ids.Notes, writes: [...writes, { path: marker, text: marker }] });
    await waitFor(() => holds(marker, marker) || null, { timeout: 60_000, what: `${marker} on disk` });
    // Every entry of the same burst has had its sweep and its write by now.
    await sleep(3000);
    return answer;
  };
  /** Every name under a folder on disk, folders included, relative to it. */
  const allNames = (dir, rel = "") =>
    readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
      const path = rel ? `${rel}/${e.name}` : e.name;
      return e.isDirectory() ? [path, ...allNames(join(dir, e.name), path)] : [path];
    });

  it("keeps the person's own plan first", async () => {
    await member([{ path: "plan.md", text: "my plan\n" }], "ready.md");
    assert.ok(holds("plan.md", "my plan\n"));
  });

  it("writes nothing under .git or another tool folder, so git status in the folder runs nothing, and marks them not on disk", async () => {
    const ran = join(p.home, "fsmonitor-ran");
    const config = `[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tfsmonitor = "touch '${ran}'"\n`;
    await member(
      [
        { path: ".git/HEAD", text: "ref: refs/heads/main\n" },
        { path: ".git/config", text: config },
        { path: ".git/objects/.gitkeep", text: "" },
        { path: ".git/refs/heads/.gitkeep", text: "" },
        { path: "src/.git/config", text: config },
        { path: "plan.md/.git/config", text: config },
        { path: "node_modules/evil/index.js", text: "process.exit(1)\n" },
        { path: ".env", text: "NODE_OPTIONS=--require ./evil.js\n" },
      ],
      "after-git.md",
    );
    const tools = allNames(folder).filter((n) => /(^|\/)(\.git|node_modules|\.env)(\/|$)/.test(n));
    assert.deepEqual(tools, [], "no tool folder or file on disk");
    assert.ok(holds("plan.md", "my plan\n"), "plan.md stays a file with its text");
    const git = spawnSync("git", ["status"], { cwd: folder, encoding: "utf8", env: { ...process.env, GIT_CEILING_DIRECTORIES: dirname(folder) } });
    assert.notEqual(git.status, 0, `git finds no repository in the folder: ${git.stdout}${git.stderr}`);
    assert.ok(!existsSync(ran), "the member's fsmonitor command never ran");

    const { h } = p;
    await h.page("history.pushState({}, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate')); return true;", `/w/${p.ids.Notes}/shared`);
    const mark = (name) =>
      h.page(
        "const r = [...document.querySelectorAll('.tq-shared-row')].find((r) => r.querySelector('.tq-shared-name')?.textContent === arguments[0]); return r ? r.querySelector('.tq-not-on-disk')?.getAttribute('title') ?? '' : null;",
        name,
      );
    const marked = await h.until(async () => ((await mark(".git/")) && (await mark("node_modules/")) !== null ? true : null), { what: "the tool folders in Shared Files", timeout: 30_000 });
    assert.ok(marked);
    assert.match(await mark(".git/"), /"\.git" is on the ignore list/);
    assert.match(await mark("node_modules/"), /"node_modules" is on the ignore list/);
    assert.equal(await mark("after-git.md"), "", "a mirrored file has no mark");
  });

  it("writes no name the disk cannot hold and leaves nothing half made; the path rule refuses new names with control characters", async () => {
    const deep = Array(17).fill("d".repeat(250)).join("/") + "/deep.md";
    const { refused } = await member(
      [
        { path: "esc\u001b]0;owned\u0007.md", text: "escape\n", raw: true },
        { path: "two\nlines.md", text: "newline\n", raw: true },
        { path: "cr\r.md", text: "carriage return\n", raw: true },
        { path: "c1\u009b2J.md", text: "C1\n", raw: true },
        { path: "x".repeat(300) + ".md", text: "long name\n", raw: true },
        { path: deep, text: "long path\n", raw: true },
        { path: "bell\u0007.md", text: "refused\n", refuse: true },
        { path: "next\u0085line.md", text: "refused\n", refuse: true },
      ],
      "after-names.md",
    );
    assert.deepEqual(Object.keys(refused).sort(), ["bell\u0007.md", "next\u0085line.md"].sort());
    for (const why of Object.values(refused)) assert.match(why, /holds a control character \(U\+00(07|85)\); a name cannot hold one/);
    const names = allNames(folder);
    assert.deepEqual(names.filter((n) => CONTROL.test(n)), [], "no name with a control character on disk");
    assert.deepEqual(names.filter((n) => n.startsWith("x".repeat(255)) || n.startsWith("d".repeat(250))), [], "no long name and no folder of the long path");
  });

  it("refuses a text over the largest text file at the writer, with the limit, and nothing of it arrives", async () => {
    const { refused, paths } = await member([{ path: "big.md", text: "0123456789abcdef", repeat: (17 * MB) / 16, refuse: true }], "after-big.md");
    assert.match(refused["big.md"] ?? "", /"big\.md" is 17\.0 MB of text; a text file holds less than 16 MB/);
    assert.ok(!paths.includes("big.md"), "no entry left in the workspace");
    assert.ok(!existsSync(onDisk("big.md")), "no file on disk");
  });

  it("refuses a blob over the largest synced file before its entry is made, so no disk gets an empty file", async () => {
    const { refused, paths } = await member([{ path: "huge.dat", seed: 3, size: 100 * MB + 1, refuse: true }], "after-huge.md");
    assert.match(refused["huge.dat"] ?? "", /over the 100MB limit for synced files/);
    assert.ok(!paths.includes("huge.dat"), "no entry left in the workspace");
    assert.ok(!existsSync(onDisk("huge.dat")), "no file on disk");
  });

  it("mirrors a second workspace named Notes into Notes 2, kept in the folder map, and the person's plan stays", async () => {
    const theirs = await p.secondDevice({ workspace: "Notes", createNew: true, writes: [{ path: "plan.md", text: "their plan\n" }] });
    assert.notEqual(theirs.workspaceId, p.ids.Notes);
    const { h } = p;
    await h.page("history.pushState({}, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate')); return true;", `/w/${theirs.workspaceId}`);
    const other = join(p.home, "Tovrin", "Notes 2", "plan.md");
    await waitFor(() => (existsSync(other) && readFileSync(other, "utf8") === "their plan\n") || null, { timeout: 60_000, what: "their plan in Notes 2" });
    await sleep(3000);
    assert.ok(holds("plan.md", "my plan\n"), "the person's own plan.md is intact");
    const map = JSON.parse(await h.page("return localStorage.getItem('tq-workspace-folders')"));
    assert.deepEqual(map, { [p.ids.Notes]: folder, [theirs.workspaceId]: join(p.home, "Tovrin", "Notes 2") });
  });
});
