// What a hostile service can do to the sync stream, on the real program with
// a man-in-the-middle between it and the service (lib/hostile-service.mjs):
// frames signed by a member the roster lists as removed, sealed with the
// workspace key he kept, change nothing on this device, and its copy stays
// the same as the second device's; the workspace presence the program sends
// holds only the name, colours and open file (the cursor goes sealed with the file); a withheld frame is asked for
// again, and while it stays withheld the integrity banner names the file and
// the status no longer says "Synced"; once it is let through, a reload brings
// the whole text.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import * as decoding from "lib0/decoding";
import { suiteNeeds } from "./lib/paths.mjs";
import { startSignedIn } from "./lib/person.mjs";
import { waitFor } from "./lib/proc.mjs";

const skip = suiteNeeds();

const MSG_AWARENESS = 1;
const MSG_E2EE_SUB = 7;
const MSG_E2EE_DELIVER = 9;
const MSG_E2EE_AWARENESS = 10;

/** The kind of a sync message and, for the kinds that carry one first, its wire id. */
function head(data) {
  const d = decoding.createDecoder(new Uint8Array(data));
  const kind = decoding.readVarUint(d);
  if (kind === MSG_E2EE_SUB) return { kind, fileId: decoding.readVarString(d), sinceSeq: decoding.readVarUint(d) };
  if (kind === MSG_E2EE_DELIVER) {
    const fileId = decoding.readVarString(d);
    decoding.readVarUint(d);
    return { kind, fileId, seq: decoding.readVarUint(d) };
  }
  if (kind === MSG_AWARENESS) return { kind, update: decoding.readVarUint8Array(d) };
  return { kind };
}

/** The states in a presence update, by client: its entries are client id, clock and the state as JSON. */
function presenceStates(update) {
  const d = decoding.createDecoder(update);
  const n = decoding.readVarUint(d);
  const out = [];
  for (let i = 0; i < n; i++) {
    decoding.readVarUint(d);
    decoding.readVarUint(d);
    out.push(JSON.parse(decoding.readVarString(d)));
  }
  return out;
}

describe("a hostile service and the sync stream", { skip }, () => {
  let p;
  let h;
  let ws;
  const onDisk = (path) => join(p.home, "Tovrin", "Notes", ...path.split("/"));
  const diskText = (path) => (existsSync(onDisk(path)) ? readFileSync(onDisk(path), "utf8") : null);
  const goTo = (path) =>
    h.page("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate', { state: null })); return true;", path);
  const write = (path, text, extra = {}) => p.secondDevice({ workspace: "Notes", writes: [{ path, text }], ...extra });

  before(async () => {
    p = await startSignedIn({ tag: "hostile-sync", hostile: true });
    h = p.h;
    ws = p.ids.Notes;
    await goTo(`/w/${ws}/shared`);
    await waitFor(() => h.page("return !!document.querySelector('.tq-pane') && !document.body.innerText.includes('Encrypted workspace')"), {
      timeout: 30_000,
      what: "the workspace open and unlocked",
    });
  });

  after(async () => {
    await p?.stop();
  });

  it("refuses what a removed member signs afterwards, and the two copies stay alike", async () => {
    await write("plan.md", "the plan as agreed\n");
    await write("keep.md", "keep this\n");
    await waitFor(() => diskText("plan.md") === "the plan as agreed\n" && diskText("keep.md") === "keep this\n", {
      timeout: 20_000,
      what: "both files on disk",
    });
    // Bo's frames, made with the key and the identity he kept.
    const bo = (await p.secondDevice({ workspace: "Notes", writes: [], forge: { path: "plan.md", text: "Bo's plan now\n", drop: "keep.md", seq: 1000 } })).forged;
    let boVia = "member";
    // For each roster answer, how many of the program's sockets had opened by then.
    const rosterAt = [];
    const rosterSince = (socket) => rosterAt.some((n) => n >= socket);
    const bounds = [];
    p.mitm.rest(({ path, json }) => {
      if (path.startsWith(`/api/workspaces/${ws}/keys/former/`)) bounds.push(json);
      if (path !== `/api/workspaces/${ws}/keys` || !json?.participants) return undefined;
      rosterAt.push(p.mitm.connections(ws));
      const participant = { userId: "bo-removed", name: "Bo", signPublicKey: bo.signPublicKey, boxPublicKey: bo.signPublicKey, hasGrant: boVia === "member", via: boVia };
      return { ...json, participants: [...json.participants, participant] };
    });
    // The program opens the workspace while Bo belongs, and keeps it open while he is removed.
    const before = p.mitm.connections(ws);
    await h.load("location.reload(); return true;");
    await goTo(`/w/${ws}/shared`);
    await waitFor(() => h.page("return !!document.querySelector('.tq-pane') && !document.body.innerText.includes('Encrypted workspace')"), {
      timeout: 30_000,
      what: "the workspace open again",
    });
    await waitFor(() => p.mitm.connections(ws) > before && rosterSince(before + 1), { timeout: 20_000, what: "the roster with Bo as a member on the open socket" });
    boVia = "former";
    // The network breaks and comes back: the program connects again, and that is when the frames come.
    const broken = p.mitm.connections(ws);
    assert.ok(p.mitm.drop(ws) > 0, "the program had a socket to lose");
    await h.page("dispatchEvent(new Event('online')); return true;");
    await waitFor(() => p.mitm.connections(ws) > broken && p.mitm.sockets(ws) > 0, { timeout: 20_000, what: "the program's new socket" });
    await waitFor(() => rosterSince(broken + 1), { timeout: 20_000, what: "the roster asked again once the new socket opened" });
    for (const m of bo.messages) assert.ok(p.mitm.inject(ws, Buffer.from(m, "base64")) > 0, "the program has a socket to take the frame");
    // The program asked how far Bo's frames count, and neither frame changed its copy.
    const agreed = "the plan as agreed\n";
    await waitFor(() => bounds.length >= 1 || diskText("plan.md") !== agreed, { timeout: 20_000, what: "the question how far the removed member's frames count" });
    await new Promise((r) => setTimeout(r, 2_000));
    assert.equal(diskText("plan.md"), agreed, "Bo's frame changed the file");
    assert.ok(bounds.length >= 1, "the program asked how far Bo's frames count");
    await waitFor(async () => (await h.pageText()).includes("keep.md"), { timeout: 10_000, what: "keep.md still listed" });
    const other = await p.secondDevice({ workspace: "Notes", writes: [], reads: ["plan.md"] });
    assert.equal(other.texts["plan.md"], diskText("plan.md"));
    assert.ok(other.paths.includes("keep.md"));
  });

  it("sends only the name, colours and open file as workspace presence; the cursor goes sealed with the file", async () => {
    const sent = [];
    const sealed = [];
    const off = p.mitm.frames(({ dir, data }) => {
      if (dir === "up") {
        const m = head(data);
        if (m.kind === MSG_AWARENESS) sent.push(...presenceStates(m.update));
        if (m.kind === MSG_E2EE_AWARENESS) sealed.push(data);
      }
      return undefined;
    });
    try {
      await goTo(`/w/${ws}/f/plan.md`);
      await waitFor(() => sent.some((s) => s && typeof s.activeFile === "string"), { timeout: 20_000, what: "presence naming the open file" });
      const before = sealed.length;
      await waitFor(() => h.page("const c = document.querySelector('.cm-content[contenteditable=true]'); if (!c) return false; c.focus(); return true;"), {
        timeout: 20_000,
        what: "the text editor",
      });
      // A cursor in the editor goes out in the file's own presence, sealed.
      await waitFor(() => sealed.length > before, { timeout: 20_000, what: "the file's sealed presence with the editor's cursor" });
      await new Promise((r) => setTimeout(r, 1_000));
      for (const state of sent) {
        if (!state) continue;
        assert.deepEqual(Object.keys(state).filter((k) => !["user", "activeFile"].includes(k)), [], JSON.stringify(state));
        if (state.user) assert.deepEqual(Object.keys(state.user).sort(), ["color", "colorLight", "id", "name"], JSON.stringify(state.user));
      }
      const text = JSON.stringify(sent);
      assert.ok(!text.includes("ada@example.com"), "no e-mail in presence");
      for (const data of sealed) assert.ok(!data.includes(Buffer.from("cursor")) && !data.includes(Buffer.from("Ada")), "the file's presence is sealed");
    } finally {
      off();
    }
  });

  it("asks again for a withheld frame, and shows the banner while it stays withheld", async () => {
    await write("story.md", "one");
    await waitFor(() => diskText("story.md") === "one", { timeout: 20_000, what: "the first edit on disk" });
    // From now on the first frame of a file document the service relays (the
    // story's second edit: nothing else is written meanwhile) is withheld, in
    // every catch-up too, until it is let go.
    let withheld = null;
    let letGo = false;
    let relayedPast = false;
    const subs = [];
    const off = p.mitm.frames(({ dir, data }) => {
      const m = head(data);
      if (dir === "up") {
        if (m.kind === MSG_E2EE_SUB) subs.push(m);
        return undefined;
      }
      if (m.kind !== MSG_E2EE_DELIVER || m.fileId.startsWith("\u0000") || letGo) return undefined;
      if (!withheld) withheld = { fileId: m.fileId, seq: m.seq };
      if (m.fileId !== withheld.fileId) return undefined;
      if (m.seq === withheld.seq) return null;
      if (m.seq > withheld.seq) relayedPast = true;
      return undefined;
    });
    try {
      await write("story.md", "one two");
      await write("story.md", "one two three");
      await waitFor(() => relayedPast, { timeout: 20_000, what: "the third edit relayed past the withheld one" });
      // The program asks again from before the gap.
      await waitFor(() => subs.some((s) => s.fileId === withheld.fileId && s.sinceSeq < withheld.seq), {
        timeout: 20_000,
        what: "a subscription from before the withheld frame",
      });
      await goTo(`/w/${ws}/shared`);
      await waitFor(async () => (await h.pageText()).includes("changes to “story.md” did not arrive from the server"), {
        timeout: 20_000,
        what: "the integrity banner naming story.md",
      });
      assert.equal(diskText("story.md"), "one");
      const text = await h.pageText();
      assert.ok(text.includes("Changes missing"), "the status says changes are missing");
      assert.ok(!/\bSynced\b/.test(text), "the status no longer says Synced");
      await p.shot("hostile-sync-withheld.png");

      // Let it through: a reload asks from before the gap and gets the whole text.
      letGo = true;
      await h.load("location.reload(); return true;");
      await waitFor(() => diskText("story.md") === "one two three", { timeout: 30_000, what: "the whole text on disk after the reload" });
      await goTo(`/w/${ws}/shared`);
      await waitFor(async () => !(await h.pageText()).includes("did not arrive from the server"), { timeout: 20_000, what: "the banner gone" });
    } finally {
      off();
    }
  });
});
