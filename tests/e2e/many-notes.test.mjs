// A notes collection of the size people keep, as a new device gets it: a
// second device of the same person fills the workspace "Notes" with a few
// thousand small text files; every one reaches this device's folder with its
// text, although the mirror holds only a few documents open at a time and
// lets each go once written; edits the other device then makes to notes that
// were let go still reach their files. The frames' signatures are checked
// in the page's workers all along (the page would say when it fell back to
// checking them on its own thread). A folder of notes let go is renamed in
// the file tree, and the other device finds every one under its new name.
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

  it("renames a folder of notes it let go, showing how far it has got, and the other device finds them under the new name", async () => {
    const { h } = p;
    await h.page("history.pushState({}, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate')); return true;", `/w/${p.ids.Notes}/shared`);
    const row = (name) => `[...document.querySelectorAll('.tq-shared-row.is-folder')].find((r) => r.querySelector('.tq-shared-name')?.textContent === '${name}')`;
    await h.until(() => h.page(`return !!${row("bulk/")}`), { what: "the bulk folder", timeout: 30_000 });
    await h.page(`${row("bulk/")}.click(); return true;`);
    await h.until(() => h.page(`return !!${row("p2/")}`), { what: "the folder p2", timeout: 30_000 });
    await h.page(`[...${row("p2/")}.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Rename').click(); return true;`);
    await h.until(() => h.typeInto(".tq-rename-input", "moved/p2"), { what: "the new name typed" });
    await h.page("document.querySelector('.tq-rename-input').form.requestSubmit(); return true;");
    // Fifty notes go one after another: the dialog says how far it has got, and stays until the last.
    const shown = new Set();
    await h.until(
      async () => {
        const [status, open] = await h.page("return [document.querySelector('.tq-dialog [role=\"status\"]')?.textContent ?? null, !!document.querySelector('.tq-rename-input')]");
        if (status) shown.add(status);
        return !open || null;
      },
      { what: "the rename to end", timeout: 300_000, interval: 20 },
    );
    assert.ok([...shown].some((t) => /^Renaming: \d+ of 50 done\.$/.test(t)), `the rename's progress was shown (${[...shown].join("; ")})`);
    const { texts } = await p.secondDevice({ workspace: "Notes", writes: [], settle: { prefix: "moved/p2/", count: 50 }, timeoutMs: 120_000 });
    const want = Object.fromEntries(Array.from({ length: 50 }, (_, k) => 100 + k).map((i) => [`moved/p2/f${i}.md`, `note ${i}\n`]));
    assert.deepEqual(texts, want);
  });
});
