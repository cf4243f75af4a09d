// The workspace's folder on disk follows the workspace, also when the disk
// misbehaves: files a second device deletes or renames leave the folder (a
// file the person changed there stays), and so do the folders they leave
// empty (one holding the person's own file stays); a note renamed from its
// title leaves nothing at the old path, in the workspace or on disk; a file
// another device deletes while the program is closed leaves the disk at the
// next start (one the person changed there stays); a folder swapped for an
// empty one behind the program's back gets every file back without a
// restart; and on a disk that is full the sidebar says "Can't write to …"
// until space frees, after which every file arrives whole.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join, relative } from "node:path";
import { after, before, describe, it } from "node:test";
import { suiteNeeds } from "./lib/paths.mjs";
import { startSignedIn } from "./lib/person.mjs";
import { waitFor } from "./lib/proc.mjs";
import { seededBytes } from "./lib/road.mjs";

const skip = suiteNeeds();

/** Every file under a folder, relative to it, with its bytes. */
function filesUnder(dir) {
  const out = {};
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const full = join(d, name);
      if (statSync(full).isDirectory()) walk(full);
      else out[relative(dir, full)] = readFileSync(full);
    }
  };
  if (existsSync(dir)) walk(dir);
  return out;
}

/** Every folder under a folder, relative to it, sorted. */
function foldersUnder(dir) {
  const out = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const full = join(d, name);
      if (!statSync(full).isDirectory()) continue;
      out.push(relative(dir, full));
      walk(full);
    }
  };
  if (existsSync(dir)) walk(dir);
  return out.sort();
}

describe("the workspace folder on disk", { skip }, () => {
  let p;
  let folder;
  let mounted = false;
  before(async () => {
    assert.equal(process.getuid?.(), 0, "the full-disk case mounts a small file system, which needs root");
    process.env.TQ_SHELL_CONSOLE ??= "1";
    p = await startSignedIn({ tag: "disk-folder" });
    folder = join(p.home, "Tovrin", "Notes");
  });
  after(async () => {
    // Unmounted first: the end of the run removes the HOME it lies in.
    if (mounted) execFileSync("umount", ["-l", folder]);
    await p?.stop();
  });

  const text = (path) => (existsSync(join(folder, path)) ? readFileSync(join(folder, path), "utf8") : null);
  const syncLine = () => p.h.page("return document.querySelector('.tq-sync-text')?.textContent ?? ''");
  const goTo = (route) => p.h.page("history.pushState({}, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate')); return true;", route);

  it("follows a second device's deletes and renames, and keeps a file the person changed", async () => {
    const pic = seededBytes(3, 5000);
    const writes = [
      { path: "keep.md", text: "keep\n" },
      { path: "gone.md", text: "gone\n" },
      { path: "mine.md", text: "theirs\n" },
      { path: "moved.md", text: "moved\n" },
      { path: "old/a.md", text: "a\n" },
      { path: "old/sub/b.md", text: "b\n" },
      { path: "img/pic.bin", seed: 3, size: pic.length },
      { path: "gone-dir/deep/x.md", text: "x\n" },
      { path: "theirs/t.md", text: "t\n" },
    ];
    await p.secondDevice({ workspace: "Notes", writes });
    await waitFor(() => writes.every((w) => existsSync(join(folder, w.path))) || null, { timeout: 60_000, what: "every file on disk" });
    await waitFor(() => text("old/sub/b.md") === "b\n" || null, { timeout: 30_000, what: "the texts on disk" });
    writeFileSync(join(folder, "mine.md"), "the person's own edit\n");
    // A file of the person's own in a folder the workspace empties keeps that folder.
    writeFileSync(join(folder, "theirs", "own.txt"), "not the workspace's\n");

    const { paths } = await p.secondDevice({
      workspace: "Notes",
      writes: [],
      deletes: ["gone.md", "mine.md", "img/pic.bin", "gone-dir/deep/x.md", "theirs/t.md"],
      renames: [
        ["moved.md", "renamed.md"],
        ["old/a.md", "new/a.md"],
        ["old/sub/b.md", "new/sub/b.md"],
      ],
    });
    assert.deepEqual(paths, ["keep.md", "new/a.md", "new/sub/b.md", "renamed.md"]);
    const want = { "keep.md": "keep\n", "mine.md": "the person's own edit\n", "new/a.md": "a\n", "new/sub/b.md": "b\n", "renamed.md": "moved\n", "theirs/own.txt": "not the workspace's\n" };
    let onDisk = {};
    try {
      await waitFor(
        () => {
          onDisk = Object.fromEntries(Object.entries(filesUnder(folder)).map(([k, v]) => [k, v.toString("utf8")]));
          return JSON.stringify(onDisk) === JSON.stringify(Object.fromEntries(Object.entries(want).sort())) || null;
        },
        { timeout: 60_000, what: "the folder to follow" },
      );
    } catch (e) {
      throw new Error(`${e.message}: ${JSON.stringify(onDisk)}`);
    }
    // The folders the workspace renamed or emptied leave the disk too.
    let folders = [];
    try {
      await waitFor(
        () => {
          folders = foldersUnder(folder);
          return JSON.stringify(folders) === JSON.stringify(["new", "new/sub", "theirs"]) || null;
        },
        { timeout: 30_000, what: "no emptied folder left" },
      );
    } catch (e) {
      throw new Error(`${e.message}: ${folders.join(", ")}`);
    }
  });

  it("a note renamed from its title leaves nothing at the old path", async () => {
    await p.secondDevice({ workspace: "Notes", writes: [{ path: "title.md", text: "named by its title\n" }] });
    await waitFor(() => text("title.md") === "named by its title\n" || null, { timeout: 60_000, what: "title.md on disk" });
    const { h } = p;
    await goTo(`/w/${p.ids.Notes}/f/title.md`);
    await h.until(() => h.page("return !!document.querySelector('button[title=\"Rename file\"]')"), { what: "the title's rename button", timeout: 30_000 });
    await h.page("document.querySelector('button[title=\"Rename file\"]').click(); return true;");
    // The name turns into a field with the focus; the new name is typed there and sent with Enter.
    await h.until(
      () =>
        h.page(`const el = document.activeElement;
          if (!(el instanceof HTMLInputElement)) return false;
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, 'retitled.md');
          el.dispatchEvent(new Event('input', { bubbles: true }));
          el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
          return true;`),
      { what: "the new name typed", timeout: 10_000 },
    );
    await waitFor(() => text("retitled.md") === "named by its title\n" || null, { timeout: 60_000, what: "retitled.md on disk" });
    // Long enough for an entry made again at the old path to reach the service and the disk.
    await new Promise((r) => setTimeout(r, 3000));
    const { paths } = await p.secondDevice({ workspace: "Notes", writes: [] });
    assert.ok(paths.includes("retitled.md"), paths.join(", "));
    assert.ok(!paths.includes("title.md"), `no entry at the old path: ${paths.join(", ")}`);
    await waitFor(() => !existsSync(join(folder, "title.md")) || null, { timeout: 30_000, what: "title.md gone from disk" });
  });

  it("a file another device deletes while the program is closed leaves the disk at the next start; one the person changed stays", async () => {
    const writes = [
      { path: "closed/gone.md", text: "deleted while closed\n" },
      { path: "closed/edited.md", text: "edited on disk\n" },
      { path: "closed-gone.md", text: "deleted too\n" },
    ];
    await p.secondDevice({ workspace: "Notes", writes });
    await waitFor(() => writes.every((w) => text(w.path) === w.text) || null, { timeout: 60_000, what: "the files on disk" });
    // The record of what was written is saved a moment after the writes.
    await new Promise((r) => setTimeout(r, 3000));
    await p.restart([], {
      whileClosed: async () => {
        writeFileSync(join(folder, "closed", "edited.md"), "the person's edit while closed\n");
        const { paths } = await p.secondDevice({ workspace: "Notes", writes: [], deletes: writes.map((w) => w.path) });
        assert.ok(!paths.some((x) => x.startsWith("closed")), paths.join(", "));
      },
    });
    await goTo(`/w/${p.ids.Notes}`);
    let onDisk = [];
    try {
      await waitFor(
        () => {
          onDisk = ["closed/gone.md", "closed/edited.md", "closed-gone.md"].filter((x) => existsSync(join(folder, x)));
          return JSON.stringify(onDisk) === JSON.stringify(["closed/edited.md"]) || null;
        },
        { timeout: 60_000, what: "the deleted files gone from disk after the start" },
      );
    } catch (e) {
      throw new Error(`${e.message}: still there ${onDisk.join(", ")}`);
    }
    assert.equal(text("closed/edited.md"), "the person's edit while closed\n");
    // The files of the workspace are all still there.
    assert.equal(text("keep.md"), "keep\n");
    assert.equal(text("retitled.md"), "named by its title\n");
  });

  it("a folder emptied behind its back gets every file back, and a full disk says so until space frees", async () => {
    // The person's own files are not the workspace's: they go, and what stays is what the mirror must bring back.
    rmSync(join(folder, "mine.md"));
    rmSync(join(folder, "theirs"), { recursive: true, force: true });
    rmSync(join(folder, "closed"), { recursive: true, force: true });
    const before = filesUnder(folder);
    assert.ok(Object.keys(before).length >= 5, Object.keys(before).join(", "));
    // A small file system takes the folder's place: to the program the folder's files are gone.
    mkdirSync(folder, { recursive: true });
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=512k,mode=0700", "tmpfs", folder]);
    mounted = true;
    await waitFor(() => Object.keys(filesUnder(folder)).length === Object.keys(before).length || null, { timeout: 90_000, what: "every file written again into the emptied folder" });
    for (const [path, bytes] of Object.entries(before)) assert.deepEqual(filesUnder(folder)[path], bytes, path);

    // Fill it to the last block.
    const filler = join(folder, ".filler");
    try {
      execFileSync("dd", ["if=/dev/zero", `of=${filler}`, "bs=4k"], { stdio: "ignore" });
    } catch {
      /* dd ends with "No space left on device" */
    }
    const big = (i) => `note ${i} `.repeat(800) + "\n";
    const notes = Array.from({ length: 12 }, (_, i) => ({ path: `full/n${i}.md`, text: big(i) }));
    const blob = seededBytes(11, 40_000);
    await p.secondDevice({ workspace: "Notes", writes: [...notes, { path: "full/blob.bin", seed: 11, size: blob.length }] });
    // The line names the folder as the sidebar shows it (this HOME is not under /home, so in full).
    const cannot = `Synced · Can't write to ${folder}: `;
    await p.h.until(async () => (await syncLine()).startsWith(cannot), { what: "the sync line to say the folder cannot be written", timeout: 60_000 });
    const shown = await syncLine();
    await p.shot("disk-folder-full.png");

    rmSync(filler);
    let line = "";
    let missing = [];
    try {
      await waitFor(
        async () => {
          const now = filesUnder(folder);
          missing = [...notes.map((n) => (now[n.path]?.toString("utf8") === n.text ? null : n.path)), now["full/blob.bin"]?.equals(blob) ? null : "full/blob.bin"].filter(Boolean);
          line = await syncLine();
          return (missing.length === 0 && !line.includes("Can't write")) || null;
        },
        { timeout: 150_000, interval: 1000, what: "every file whole once space freed, and the failure gone from the sync line" },
      );
    } catch (e) {
      throw new Error(`${e.message}: missing ${missing.join(", ")}; the line says "${line}" (while full: "${shown}")`);
    }
    assert.ok(shown.length > cannot.length, `the reason is given: "${shown}"`);
    assert.equal(line, `Synced · ${folder}`);
  });
});
