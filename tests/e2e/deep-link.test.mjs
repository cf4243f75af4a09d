// A "tq:" link handed to a second start of the program: with the first one
// running and signed in (two workspaces), `tovrin tq://w/<id>` with the same
// HOME and runtime folder exits at once and the first instance opens
// "/w/<id>". A second start without a link, or with a link that opens
// nothing, exits too and leaves the first where it was. A link that names
// nothing is refused with a notice and the next one opens; a link opened
// while the client runs is taken from the host, so signing out and in again
// lands on the person's own first workspace. A link given to the first start
// waits until the client takes it.
//
// The dark first paint (#1a1a1e) is checked by window.test.mjs ("paints the
// boot page in the stored theme").
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { TOVRIN, suiteNeeds } from "./lib/paths.mjs";
import { ACCOUNT, startSignedIn } from "./lib/person.mjs";
import { Child, waitFor } from "./lib/proc.mjs";

const skip = suiteNeeds();

describe("deep links given to a second instance", { skip }, () => {
  let p;
  let h;

  const pathname = () => h.page("return location.pathname + location.search");
  // A second start, as the desktop's link handler runs it: same HOME, same
  // runtime folder (where the running instance listens), same display.
  const secondStart = async (args) => {
    const c = new Child("second instance", TOVRIN, args, { env: p.app().env });
    try {
      await waitFor(() => c.exited, { timeout: 20_000, what: `the second instance (${args.join(" ")}) to exit` });
    } finally {
      await c.stop();
    }
    return { ...c.exited, output: c.output };
  };

  before(async () => {
    p = await startSignedIn({ tag: "deep-link", others: [{ name: "Archive", writes: [{ path: "old/letter.txt", text: "kept\n" }] }] });
    h = p.h;
  });

  after(async () => {
    await p?.stop();
  });

  it("opens the linked workspace in the running instance, and the second start exits", async () => {
    const { Notes: notes, Archive: archive } = p.ids;
    assert.equal(await pathname(), `/w/${notes}`);
    const cases = [
      { link: `tq://w/${archive}`, path: `/w/${archive}` },
      { link: `TQ:/w/${archive}/f/old/letter.txt?line=2`, path: `/w/${archive}/f/old/letter.txt?line=2` },
      { link: `tq:///w/${notes}`, path: `/w/${notes}` },
      { link: `tq://w/${archive}`, path: `/w/${archive}` },
    ];
    for (const c of cases) {
      const r = await secondStart([c.link]);
      assert.deepEqual([r.code, r.signal], [0, null], `${c.link}: ${r.output}`);
      await waitFor(async () => (await pathname()) === c.path, { timeout: 15_000, what: `${c.path} after ${c.link}` });
    }
    await waitFor(() => h.page("return !!document.querySelector('.tq-pane') && !document.body.innerText.includes('Encrypted workspace')"), {
      timeout: 30_000,
      what: "the linked workspace open and unlocked",
    });
    await p.shot("deep-link-archive.png");
  });

  it("a second start without a link, or with one that opens nothing, exits and moves nothing", async () => {
    const notes = p.ids.Notes;
    // Every move of the page from here on, in order.
    await h.page(`window.__tqMoves = [];
      for (const name of ["pushState", "replaceState"]) {
        const real = history[name].bind(history);
        history[name] = (state, title, url) => { window.__tqMoves.push(String(url)); return real(state, title, url); };
      }
      return true;`);
    for (const args of [[], ["tq://nowhere/at/all"], ["tq:"], ["https://example.com/w/x"], ["tq://w/x\\..\\settings"]]) {
      const r = await secondStart(args);
      assert.deepEqual([r.code, r.signal], [0, null], `${JSON.stringify(args)}: ${r.output}`);
    }
    // A link that opens something, handed over last: the only move is its own.
    assert.equal((await secondStart([`tq://w/${notes}`])).code, 0);
    await waitFor(async () => (await pathname()) === `/w/${notes}`, { timeout: 15_000, what: "the last link's workspace" });
    const moves = await h.page("return window.__tqMoves");
    assert.deepEqual(moves.filter((m) => !m.startsWith(`/w/${notes}`)), [], moves.join(", "));
  });

  it("a link that names nothing is refused with a notice, and the next link opens", async () => {
    const { Notes: notes, Archive: archive } = p.ids;
    assert.equal((await secondStart([`tq://w/${notes}`])).code, 0);
    await waitFor(async () => (await pathname()) === `/w/${notes}`, { timeout: 15_000, what: "Notes" });
    for (const { link, says } of [
      { link: `tq://w/${notes}/f/..%2f..%2f.bashrc`, says: '"../../.bashrc" holds ".." as a name' },
      { link: `tq://w/${notes}/f/%E0%A4`, says: 'broken "%" escape' },
      { link: "tq://nowhere/at/all", says: "is not a link to a place in Tovrin" },
    ]) {
      assert.equal((await secondStart([link])).code, 0, link);
      await h.until(() => h.page("const n = document.querySelector('.tq-link-notice'); return !!n && n.innerText.includes(arguments[0]);", says), {
        timeout: 15_000,
        what: `the notice for ${link}`,
      });
      const shown = await h.pageText();
      assert.ok(!shown.includes("Something went wrong"), `${link}: ${shown.slice(-500)}`);
      assert.equal(await pathname(), `/w/${notes}`, `${link} moved the page`);
      await p.shot("deep-link-refused.png");
    }
    assert.equal((await secondStart([`tq://w/${archive}/f/old/letter.txt`])).code, 0);
    await waitFor(async () => (await pathname()) === `/w/${archive}/f/old/letter.txt`, { timeout: 15_000, what: "the next link's file" });
    await h.waitText("letter.txt", "the file page");
  });

  it("a link opened while the client runs is not opened again after sign-out and sign-in", async () => {
    const { Notes: notes, Archive: archive } = p.ids;
    assert.equal((await secondStart([`tq://w/${archive}`])).code, 0);
    await waitFor(async () => (await pathname()) === `/w/${archive}`, { timeout: 15_000, what: "Archive from the link" });
    await h.load("location.assign('/settings/security'); return true;");
    await h.until(() => h.clickButton("Sign out"), { timeout: 20_000, what: "the Sign out button of the security settings" });
    await h.waitText("Sign in in your browser", "the sign-in screen after signing out", 30_000);
    assert.ok(await h.clickButton("Sign in in your browser"));
    await h.waitText("Unlock Tovrin", "the unlock screen after signing in again", 30_000);
    // The person's own first workspace, not the link the host kept.
    await h.until(async () => (await pathname()) === `/w/${notes}`, { timeout: 20_000, what: "Notes, the first workspace" });
    await h.until(() => h.typeInto('input[placeholder="encryption passphrase"]', ACCOUNT.passphrase), { what: "the passphrase typed" });
    assert.ok(await h.clickButton("Unlock"));
    await waitFor(() => h.page("return !!document.querySelector('.tq-pane') && !document.body.innerText.includes('Encrypted workspace')"), {
      timeout: 30_000,
      what: "Notes open again",
    });
    assert.equal(await pathname(), `/w/${notes}`);
    const left = await p.app().session.evalPromise("return await window.__TQ_HOST__.invoke('tq_take_pending_deep_link')");
    assert.equal(left, null, "the host holds no link");
  });

  // Seen failing: the program lands on the first workspace, and the host's
  // pending link has been taken. The start page's redirect from "/" renews the
  // router's navigate function, which restarts the intake (useDeepLinks lists
  // it among its effect's inputs); the first run's take then answers after its
  // clean-up and drops the link. Kept as a marked check until the intake
  // survives that navigation.
  it("a link given to the first start opens once the client is up", async () => {
    const archive = p.ids.Archive;
    await p.restart([`tq://w/${archive}/f/old/letter.txt`]);
    await waitFor(async () => (await pathname()) === `/w/${archive}/f/old/letter.txt`, { timeout: 30_000, what: "the pending link's file" }).catch(async (e) => {
      const left = await p.app().session.evalPromise("return await window.__TQ_HOST__.invoke('tq_take_pending_deep_link')");
      throw new Error(`${e.message}; the page is at ${await pathname()} (Archive is ${archive}, Notes ${p.ids.Notes}); the host still holds ${JSON.stringify(left)}`);
    });
    await h.waitText("letter.txt", "the file page");
  });
});
