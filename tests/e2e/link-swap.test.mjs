// A folder of the workspace swapped for a link while a member's files arrive,
// on the real program and the service. A second device fills `inbox/` of the
// person's "Notes" with many small notes as fast as it can; meanwhile a local
// process (this test) swaps `~/Tovrin/Notes/inbox` for a symbolic link to a
// folder outside the workspace and back, as fast as it can: the real folder
// renamed aside, the link made, the link removed, the folder renamed back.
// Every write that meets the link must be refused rather than carried out
// of the workspace. Afterwards nothing at all is in the outside folder (no
// file, no temporary name), no link is left in the workspace folder, and once
// the swapping has stopped and the mirror's retries and relisting have run,
// every note the other device wrote is on disk inside the workspace with its
// text.
import assert from "node:assert/strict";
import { lstatSync, mkdirSync, readFileSync, readdirSync, renameSync, symlinkSync, unlinkSync } from "node:fs";
import { join } from "node:path";
import { setImmediate as yieldToLoop } from "node:timers/promises";
import { after, before, describe, it } from "node:test";
import { suiteNeeds } from "./lib/paths.mjs";
import { startSignedIn } from "./lib/person.mjs";
import { waitFor } from "./lib/proc.mjs";

const skip = suiteNeeds();
const N = 1200;
// The writes the swapping races are the mirror's, which trail the other
// device's: it stops once the device is done and most notes are on disk, or
// after this long.
const SWAP_FOR_MS = 60_000;
const SWAP_UNTIL_ON_DISK = Math.floor(N * 0.9);
// After the swapping: a failed write is tried again after at most 60 s (the
// mirror's longest pause between retries), and while idle the folder is
// listed every 20 s and whatever went missing is written again.
const HEAL_MS = 100_000;

/** Every name under `dir` (dot names too), folders included, with what each is, relative to `dir`. */
function allEntries(dir, rel = "") {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = rel ? `${rel}/${e.name}` : e.name;
    const kind = e.isSymbolicLink() ? "link" : e.isDirectory() ? "folder" : "file";
    return kind === "folder" ? [{ path, kind }, ...allEntries(join(dir, e.name), path)] : [{ path, kind }];
  });
}

describe("a folder swapped for a link while a member's files arrive", { skip }, () => {
  let p;
  let folder;
  let outside;
  let swapDir;
  before(async () => {
    // The page's console on the program's output (the mirror logs its refused writes there).
    process.env.TQ_SHELL_CONSOLE ??= "1";
    p = await startSignedIn({ tag: "link-swap" });
    folder = join(p.home, "Tovrin", "Notes");
    // Both beside the workspace folder, on the same file system, so a rename moves the folder whole.
    outside = join(p.home, "outside");
    swapDir = join(p.home, "swap");
    mkdirSync(outside);
    mkdirSync(swapDir);
  });
  after(async () => {
    await p?.stop();
  });

  const note = (i) => `inbox/p${Math.floor(i / 50)}/f${i}.md`;
  const holds = (i) => {
    try {
      return readFileSync(join(folder, ...note(i).split("/")), "utf8") === `note ${i}\n`;
    } catch {
      return false;
    }
  };

  it("carries no write out of the workspace, leaves no link behind, and every note arrives once the swapping stops", async () => {
    const inbox = join(folder, "inbox");
    const aside = join(swapDir, "inbox");
    let swaps = 0;
    let linked = 0;
    let intruders = 0;
    // The mirror may make a fresh `inbox` while the real one is aside: that
    // one is moved out of the way (outside the workspace, not into the
    // outside folder) so the real one can come back; the relisting writes
    // its files again.
    const putBack = () => {
      for (;;) {
        try {
          renameSync(aside, inbox);
          return;
        } catch (e) {
          if (e.code !== "ENOTEMPTY" && e.code !== "EEXIST") throw e;
        }
        try {
          renameSync(inbox, join(swapDir, `made-meanwhile-${++intruders}`));
        } catch (e) {
          if (e.code !== "ENOENT") throw e;
        }
      }
    };
    const swapOnce = () => {
      let moved = false;
      try {
        renameSync(inbox, aside);
        moved = true;
      } catch (e) {
        // Before the mirror's first note there is no folder yet: the link alone.
        if (e.code !== "ENOENT") throw e;
      }
      try {
        symlinkSync(outside, inbox, "dir");
        linked++;
        unlinkSync(inbox);
      } catch (e) {
        // The mirror made the folder again between the rename and the link
        // (EEXIST), or has not made the workspace folder yet (ENOENT).
        if (e.code !== "EEXIST" && e.code !== "ENOENT") throw e;
      }
      if (moved) putBack();
      swaps++;
    };

    /** How many notes the real inbox holds (while it is in place). */
    const onDisk = () => {
      try {
        return readdirSync(inbox, { withFileTypes: true, recursive: true }).filter((e) => e.isFile() && e.name.endsWith(".md")).length;
      } catch {
        return 0;
      }
    };
    let done = false;
    let seen = 0;
    const device = p.secondDevice({ workspace: "Notes", workspaceId: p.ids.Notes, writes: [], fill: { prefix: "inbox", from: 0, to: N }, timeoutMs: 150_000 });
    const settled = device.finally(() => (done = true));
    const started = Date.now();
    try {
      while (!(done && seen >= SWAP_UNTIL_ON_DISK) && Date.now() - started < SWAP_FOR_MS) {
        // Swaps back to back, with a turn of the event loop now and then so the device's end is seen.
        const slice = Date.now() + 200;
        while (Date.now() < slice) swapOnce();
        seen = onDisk();
        await yieldToLoop();
      }
    } finally {
      // A failed swap still waits for the device, whose own failure is then the one reported.
      await settled.catch(() => {});
    }
    const swappedMs = Date.now() - started;
    await settled;
    console.log(
      `swapped ${swaps} times (${linked} links) in ${(swappedMs / 1000).toFixed(1)} s; the device was ${done ? "done" : "still writing"}, ${seen} of ${N} notes on disk; ${intruders} folders made meanwhile moved aside`,
    );
    assert.ok(linked > 0, "the link was in place at least once");

    assert.deepEqual(allEntries(outside), [], "nothing landed in the outside folder");
    assert.ok(lstatSync(inbox).isDirectory() && !lstatSync(inbox).isSymbolicLink(), "inbox is a real folder again");

    let left = [];
    try {
      await waitFor(() => (left = [...Array(N).keys()].filter((i) => !holds(i))).length === 0 || null, {
        timeout: HEAL_MS,
        interval: 1000,
        what: `${N} notes on disk with their text`,
      });
    } catch (e) {
      throw new Error(`${e.message}: ${left.length} missing, the first ${left.slice(0, 5).map(note).join(", ")}`);
    }

    assert.deepEqual(allEntries(outside), [], "still nothing in the outside folder");
    const entries = allEntries(folder);
    assert.deepEqual(entries.filter((e) => e.kind === "link"), [], "no link inside the workspace folder");
    assert.deepEqual(entries.filter((e) => e.path.split("/").pop().startsWith(".tq-write-")), [], "no temporary file left in the workspace folder");
    const refusals = p
      .app()
      .output()
      .split("\n")
      .filter((l) => l.includes("path goes through a link"));
    assert.ok(refusals.length > 0, "the mirror met the link and its writes were refused");
  });
});
