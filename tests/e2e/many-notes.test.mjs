// A notes collection of the size people keep, as a new device gets it: a
// second device of the same person fills the workspace "Notes" with a few
// thousand small text files; every one reaches this device's folder with its
// text, although the mirror holds only a few documents open at a time and
// lets each go once written; edits the other device then makes to notes that
// were let go still reach their files. The frames' signatures are checked
// in the page's workers all along (the page would say when it fell back to
// checking them on its own thread).
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { suiteNeeds } from "./lib/paths.mjs";
import { startSignedIn } from "./lib/person.mjs";
import { waitFor } from "./lib/proc.mjs";

const skip = suiteNeeds();
const N = 2000;

describe("a workspace of a few thousand notes", { skip }, () => {
  let p;
  before(async () => {
    // The page's console on the program's output.
    process.env.TQ_SHELL_CONSOLE ??= "1";
    p = await startSignedIn({ tag: "many-notes" });
  });
  after(async () => {
    await p?.stop();
  });

  const note = (i) => join(p.home, "Tovrin", "Notes", "bulk", `p${Math.floor(i / 50)}`, `f${i}.md`);
  const holds = (i, text) => existsSync(note(i)) && readFileSync(note(i), "utf8") === text;

  it("drains every note to the folder with its text", async () => {
    await p.secondDevice({ workspace: "Notes", writes: [], fill: { prefix: "bulk", from: 0, to: N }, timeoutMs: 300_000 });
    let left = [];
    try {
      await waitFor(() => (left = [...Array(N).keys()].filter((i) => !holds(i, `note ${i}\n`))).length === 0 || null, {
        timeout: 420_000,
        interval: 2000,
        what: `${N} notes on disk with their text`,
      });
    } catch (e) {
      throw new Error(`${e.message}: ${left.length} missing, the first ${left.slice(0, 5).join(", ")}`);
    }
    const fellBack = p.app().output().split("\n").filter((l) => l.includes("frame signatures are checked on the page's thread"));
    assert.deepEqual(fellBack, [], "the signature checks ran in the page's workers");
  });

  it("writes the other device's later edits of notes it let go", async () => {
    const edits = [0, 1234, N - 1];
    await p.secondDevice({ workspace: "Notes", writes: edits.map((i) => ({ path: `bulk/p${Math.floor(i / 50)}/f${i}.md`, text: `note ${i}, edited elsewhere\n` })) });
    for (const i of edits) {
      await waitFor(() => holds(i, `note ${i}, edited elsewhere\n`) || null, { timeout: 60_000, what: `the edit of note ${i} on disk` });
    }
    assert.ok(holds(1, "note 1\n"), "a note nobody edited keeps its text");
  });
});
