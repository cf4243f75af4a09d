// The workspace a person works in, on the real program and the service: a
// file made from the Shared Files tree and typed into, seen with its writer's
// cursor by a second device (a client on the engine); undo; a dropped folder
// imported with the ignore list applied; an image in its viewer; a file's
// history replayed and an old version restored; the jump search; the in-app
// help and the guide served as /llms.txt; the self-test page for a
// super-admin account.
//
// WebDriver cannot drop files from disk into WebKitGTK: the folder is dropped
// by a script in the page (lib/drop.mjs).
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { crc32, deflateSync } from "node:zlib";
import { dropFolder } from "./lib/drop.mjs";
import { launch } from "./lib/launch.mjs";
import { BUILD, REPO, TOVRIN, suiteNeeds } from "./lib/paths.mjs";
import { waitFor } from "./lib/proc.mjs";
import { bundleSecondDevice, installFakeBrowser, pageHelpers, signUpAndCreateWorkspace, startSecondDevice } from "./lib/road.mjs";
import { startService } from "./lib/service.mjs";

const OUT = join(BUILD, "e2e");
const EMAIL = "ada@example.com";
const PASSWORD = "correct horse battery";
const PASSPHRASE = "a long enough passphrase";
const WORKSPACE = "Work";
const CONTROL = "\uE009";
const ENTER = "\uE007";
const BACKSPACE = "\uE003";
const skip = suiteNeeds({ commands: ["xmessage"] });

/** A w x h PNG of one colour, so the viewer has a real image to decode. */
function png(w, h, [r, g, b]) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body) >>> 0);
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: w }, () => [r, g, b]).flat())]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

const PHOTO = png(48, 32, [40, 120, 200]);

// The dropped folder "trip": 20 files, 7 of them on the ignore list (an
// ignored folder is left out with everything in it; "build.txt" is not a
// "build" folder and stays).
const KEPT = {
  "README.md": "# Trip\n",
  "build.txt": "not a build folder\n",
  "notes/day1.md": "Day one\n",
  "notes/day2.md": "Day two\n",
  "notes/day3.md": "Day three\n",
  "data/points.csv": "x,y\n1,2\n",
  "data/list.json": '{"a":1}\n',
  "src/main.ts": "export const a = 1;\n",
  "src/util.ts": "export const b = 2;\n",
  "docs/a.txt": "a\n",
  "docs/b.txt": "b\n",
  "docs/deep/c.md": "c\n",
  "photo.png": null, // the PNG above
};
const IGNORED = {
  "node_modules/lib/index.js": "module.exports = 1;\n",
  ".git/config": "[core]\n",
  "dist/app.js": "built\n",
  "docs/dist/bundle.js": "built\n",
  "debug.log": "log line\n",
  ".env.local": "SECRET=1\n",
  ".DS_Store": "x",
};

describe("the workspace a person works in", { skip }, () => {
  let svc;
  let app;
  let home;
  let work;
  let bin;
  let device;
  let wsId;
  let folder;

  const env = () => ({ PATH: `${bin}:${process.env.PATH}`, TQ_E2E_EMAIL: EMAIL, TQ_E2E_PASSWORD: PASSWORD });
  const h = pageHelpers(() => app);
  const { page, pageText, waitText, clickButton, typeInto, clientReady, until } = h;
  const shot = (name) => h.shot(join(OUT, name));
  const account = () => ({ server: svc.url, email: EMAIL, password: PASSWORD, passphrase: PASSPHRASE });
  const secondDevice = (job) => startSecondDevice(device, account(), job).done;
  const path = () => page("return decodeURIComponent(location.pathname)");
  const go = async (to) => {
    await h.load("location.assign(arguments[0]);", to);
  };
  const onDisk = (p) => join(folder, ...p.split("/"));
  const waitDisk = (p, text, timeout = 20_000) =>
    waitFor(() => existsSync(onDisk(p)) && readFileSync(onDisk(p), "utf8") === text, { timeout, what: `${p} on disk holding ${JSON.stringify(text)}` });
  // The editor's text as lines, without the widgets drawn into them (other people's cursors and names).
  const editorText = () =>
    page(`const c = document.querySelector('.cm-content');
      if (!c) return null;
      return [...c.querySelectorAll('.cm-line')].map((l) => {
        const copy = l.cloneNode(true);
        copy.querySelectorAll('.cm-ySelectionCaret, .cm-widgetBuffer').forEach((w) => w.remove());
        return copy.textContent;
      }).join('\\n');`);
  const focusWindow = async () => app.x.focus(await app.x.waitWindow("Tovrin"));
  // The editor's text area, clicked as a person would before typing.
  const editorElement = async () => {
    await until(() => page("return !!document.querySelector('.cm-content[contenteditable=true]')"), { timeout: 20_000, what: "the text editor" });
    const el = await app.session.find(".cm-content");
    await focusWindow();
    await app.session.click(el);
    return el;
  };

  before(async () => {
    mkdirSync(OUT, { recursive: true });
    work = mkdtempSync(join(tmpdir(), "tq-e2e-ws-"));
    bin = join(work, "bin");
    installFakeBrowser(bin);
    device = await bundleSecondDevice(join(work, "second-device.mjs"));
    svc = await startService();
    await svc.run("create-user", ["--email", EMAIL, "--password", PASSWORD, "--name", "Ada", "--email-verified", "--super-admin"]);
    home = mkdtempSync(join(tmpdir(), "tq-e2e-home-"));
    app = await launch({ binary: TOVRIN, home, env: env() });
    await clientReady();
    await h.load("localStorage.setItem('tq-server-url', arguments[0]); location.reload();", svc.url);
    wsId = await signUpAndCreateWorkspace(h, { home, passphrase: PASSPHRASE, name: WORKSPACE });
    folder = join(home, "Tovrin", WORKSPACE);
  });

  after(async () => {
    if (app) {
      writeFileSync(join(OUT, "workspace-output.log"), app.output());
      await app.stop();
    }
    await svc?.stop();
    if (!process.env.TQ_E2E_KEEP) {
      if (home) rmSync(home, { recursive: true, force: true });
      if (work) rmSync(work, { recursive: true, force: true });
    }
  });

  it("creates notes/today.md from the Shared Files tree and opens it in the editor", async () => {
    assert.ok(wsId, "a workspace from the sign-in walk");
    // The sidebar shows the new workspace's rows once the workspace list has
    // caught up, a moment after its page: the link is clicked once it is there.
    await until(() => page(`const a = [...document.querySelectorAll('a')].find((a) => a.textContent.trim().startsWith('Shared Files') && a.getAttribute('href') === arguments[0]); if (!a) return false; a.click(); return true;`, `/w/${wsId}/shared`), { what: 'the "Shared Files" link of the new workspace' });
    await until(async () => (await path()) === `/w/${wsId}/shared`, { what: "the Shared Files page" });
    await until(() => clickButton("New file"), { what: 'the "New file" button' });
    // A name the workspace cannot hold is refused beside the field, and nothing is made.
    for (const [name, reason] of [["../evil.md", 'holds ".." as a name'], ["trail/", 'ends in "/"']]) {
      await until(() => typeInto('input[placeholder="notes/todo.md"]', name), { what: "the new-file form" });
      assert.ok(await clickButton("Create"));
      await until(async () => (await page("return document.querySelector('.tq-name-error')?.textContent ?? ''")).includes(reason), { what: `the refusal of ${name}` });
      assert.equal(await path(), `/w/${wsId}/shared`, `${name} opened nothing`);
    }
    await until(() => typeInto('input[placeholder="notes/todo.md"]', "notes/today.md"), { what: "the new-file form" });
    assert.equal(await page("return document.querySelector('.tq-name-error')"), null, "typing again clears the refusal");
    assert.ok(await clickButton("Create"));
    await until(async () => (await path()) === `/w/${wsId}/f/notes/today.md`, { timeout: 20_000, what: "the new file's route" });
    await editorElement();
    assert.equal(await editorText(), "");
    // The editor fills the pane down to the window's bottom edge, so a click anywhere below the text lands in it.
    const [editorBottom, contentBottom] = await page("return ['.cm-editor', '.tq-content'].map((s) => Math.round(document.querySelector(s).getBoundingClientRect().bottom))");
    assert.ok(editorBottom >= contentBottom - 2, `the editor ends at ${editorBottom}px, the content area at ${contentBottom}px`);
    await waitDisk("notes/today.md", "");
    const answer = await secondDevice({ workspace: WORKSPACE, writes: [], settle: { prefix: "", count: 1 } });
    assert.deepEqual(Object.keys(answer.texts), ["notes/today.md"], "the refused names made no entry");
    assert.ok(!existsSync(join(folder, "..", "evil.md")) && !existsSync(onDisk("trail")), "nor anything on disk");
  });

  it("types in the editor; the second device sees the text and the writer's cursor, and its own cursor shows here", async () => {
    const release = join(work, "release-follow");
    const follower = startSecondDevice(device, account(), {
      workspace: WORKSPACE,
      writes: [],
      name: "Bo's laptop",
      timeoutMs: 60_000,
      follow: { path: "notes/today.md", contains: "Hello from Ada", cursorAt: 6, releaseFile: release },
    });
    // Settled here so a failure below does not leave its rejection unhandled.
    const ended = follower.done.then((answer) => ({ answer }), (error) => ({ error }));
    try {
      const el = await editorElement();
      await app.session.sendKeys(el, "Hello from Ada");
      await until(async () => (await editorText()) === "Hello from Ada", { what: "the typed text in the editor" });
      const seen = await Promise.race([
        waitFor(() => follower.lines().find((l) => l.seen), { timeout: 60_000, what: "the second device to see the text and a cursor" }),
        ended.then(({ error, answer }) => { throw error ?? new Error(`the second device ended early: ${JSON.stringify(answer)}`); }),
      ]);
      assert.equal(seen.text, "Hello from Ada");
      assert.equal(seen.cursorOf, "Ada", "the cursor the second device sees is the desktop user's");
      // The second device's cursor, drawn with its name in this editor.
      await until(() => page("return !!document.querySelector('.cm-ySelectionCaret')"), { timeout: 20_000, what: "the remote cursor in the editor" });
      assert.match(await page("return document.querySelector('.cm-ySelectionCaret').textContent"), /Bo's laptop/);
      await shot("workspace-2-editor-remote-cursor.png");
    } finally {
      writeFileSync(release, "");
    }
    const { answer, error } = await ended;
    if (error) throw error;
    assert.equal(answer.ok, true);
    await waitDisk("notes/today.md", "Hello from Ada");
  });

  it("takes back the last typing with Ctrl+Z", async () => {
    const el = await editorElement();
    await app.session.sendKeys(el, " and more");
    await until(async () => (await editorText()) === "Hello from Ada and more", { what: "the second run of typing" });
    await app.session.chord([CONTROL, "z"]);
    await until(async () => (await editorText()) === "Hello from Ada", { what: "the text after Ctrl+Z" });
    const answer = await secondDevice({ workspace: WORKSPACE, writes: [], reads: ["notes/today.md"] });
    assert.equal(answer.texts["notes/today.md"], "Hello from Ada", "the undo reached the shared text");
  });

  it("empties the file in the editor, and the file on disk follows", async () => {
    await editorElement();
    await app.session.chord([CONTROL, "a"]);
    await app.session.sendKeys(await app.session.find(".cm-content"), BACKSPACE);
    await until(async () => (await editorText()) === "", { what: "the emptied editor" });
    // Written within a second; the wait allows for a loaded machine.
    await waitDisk("notes/today.md", "", 5_000);
    const answer = await secondDevice({ workspace: WORKSPACE, writes: [], reads: ["notes/today.md"] });
    assert.equal(answer.texts["notes/today.md"], "", "the other device reads it empty too");
  });

  it("keeps both texts when this device and another create the same new path at once", async () => {
    const release = join(work, "release-partition");
    // The other device writes same.md while cut off from the service, so
    // neither device knows of the other's file until both have made theirs.
    const other = startSecondDevice(device, account(), {
      workspace: WORKSPACE,
      writes: [{ path: "same.md", text: "from the other device" }],
      partition: { releaseFile: release },
      settle: { prefix: "same", count: 2 },
      timeoutMs: 90_000,
    });
    const ended = other.done.then((answer) => ({ answer }), (error) => ({ error }));
    try {
      await Promise.race([
        waitFor(() => other.lines().find((l) => l.held), { timeout: 60_000, what: "the other device's file, made offline" }),
        ended.then(({ error, answer }) => { throw error ?? new Error(`the other device ended early: ${JSON.stringify(answer)}`); }),
      ]);
      await go(`/w/${wsId}/shared`);
      await until(() => clickButton("New file"), { what: 'the "New file" button' });
      await until(() => typeInto('input[placeholder="notes/todo.md"]', "same.md"), { what: "the new-file form" });
      assert.ok(await clickButton("Create"));
      await until(async () => (await path()) === `/w/${wsId}/f/same.md`, { timeout: 20_000, what: "same.md opened" });
      await app.session.sendKeys(await editorElement(), "from this device");
      await waitDisk("same.md", "from this device");
    } finally {
      writeFileSync(release, "");
    }
    const { answer, error } = await ended;
    if (error) throw error;
    assert.equal(answer.ok, true, JSON.stringify(answer));
    // One text at the path, the other beside it under its conflict name, alike on both devices and on disk.
    const names = Object.keys(answer.texts).sort();
    assert.equal(names.length, 2, `the paths: ${names.join(", ")}`);
    assert.equal(names[1], "same.md");
    assert.match(names[0], /^same \(conflict [0-9a-f]{8}\)\.md$/);
    assert.deepEqual(Object.values(answer.texts).sort(), ["from the other device", "from this device"]);
    for (const name of names) await waitDisk(name, answer.texts[name], 30_000);
    // The editor left open at the path shows what the path holds now.
    await until(async () => (await editorText()) === answer.texts["same.md"], { timeout: 20_000, what: "the editor on same.md following the path" });
    await go(`/w/${wsId}/shared`);
    await until(async () => (await pageText()).includes(names[0]), { timeout: 20_000, what: "the conflict copy in the tree" });
  });

  it("shows a workspace made on another device without a restart", async () => {
    await secondDevice({ workspace: "Made elsewhere", create: true, writes: [] });
    // The person comes back to the window from another program.
    await app.x.blur();
    await focusWindow();
    // The switcher lists every workspace; it is opened again if something closed it.
    const listed = () =>
      page(`const r = document.querySelector('.tq-ws-row');
        if (r && r.getAttribute('aria-expanded') !== 'true') r.click();
        return [...document.querySelectorAll('.tq-ws-menu-name')].map((e) => e.textContent);`);
    await until(async () => (await listed()).includes("Made elsewhere"), { timeout: 20_000, what: '"Made elsewhere" in the switcher' });
    await page("document.querySelector('.tq-ws-row')?.click(); return true;");
  });

  it("imports a dropped folder of 20 files with the ignore list applied", async () => {
    await go(`/w/${wsId}/shared`);
    await waitText("Shared Files");
    const entries = [
      ...Object.entries(KEPT).map(([p, t]) => [p, t === null ? { base64: PHOTO.toString("base64") } : { text: t }]),
      ...Object.entries(IGNORED).map(([p, t]) => [p, { text: t }]),
    ];
    assert.equal(entries.length, 20);
    // A drop before the workspace's file access is ready is not taken; a
    // person drops again, and so does this test until the preview shows.
    await until(async () => {
      if ((await pageText()).includes('Import "trip"')) return true;
      assert.ok(await dropFolder(app.session, ".tq-pane", "trip", entries), "the pane to drop on");
      return false;
    }, { timeout: 20_000, interval: 1000, what: "the import preview" });
    const preview = await pageText();
    const kept = Object.keys(KEPT).length;
    assert.match(preview, new RegExp(`${kept} files \\(`), "the preview counts only the files kept");
    for (const p of Object.keys(IGNORED)) assert.ok(!preview.includes(p), `${p} is not offered`);
    assert.ok(await clickButton(`Copy into "${WORKSPACE}"`));
    for (const [p, t] of Object.entries(KEPT)) {
      if (t !== null) await waitDisk(`trip/${p}`, t, 30_000);
    }
    await until(() => existsSync(onDisk("trip/photo.png")) && Buffer.compare(readFileSync(onDisk("trip/photo.png")), PHOTO) === 0, { timeout: 30_000, what: "the image on disk" });
    for (const p of Object.keys(IGNORED)) assert.ok(!existsSync(onDisk(`trip/${p}`)), `${p} was not imported`);
    await until(async () => !(await pageText()).includes("Importing"), { what: "the import to finish" });
    assert.ok(!(await pageText()).includes("Import failed"));
    // The tree lists the new folder with every file kept.
    await until(async () => (await pageText()).includes("trip/"), { what: "trip/ in the tree" });
    const tripRow = await page(`const n = [...document.querySelectorAll('.tq-shared-name')].find((e) => e.textContent === 'trip/'); return n ? n.parentElement.textContent : null;`);
    assert.match(tripRow, new RegExp(`${kept} files`));
    await page(`[...document.querySelectorAll('.tq-shared-name')].find((e) => e.textContent === 'trip/').click(); return true;`);
    await page(`const n = [...document.querySelectorAll('.tq-shared-name')].find((e) => e.textContent === 'notes/'); n && n.click(); return true;`);
    await shot("workspace-1-tree.png");
  });

  // The route mounts after a reload before the local copy of the workspace
  // document is read: opening a file there must not make a new entry for
  // its path (the image read "0 B" and the history was empty when it did).
  it("opens the image in its viewer", async () => {
    await go(`/w/${wsId}/f/trip/photo.png`);
    await until(() => page("const i = document.querySelector('img.tq-viewer-preview'); return !!i && i.complete && i.naturalWidth > 0;"), { timeout: 20_000, what: "the decoded image" });
    assert.deepEqual(await page("const i = document.querySelector('img.tq-viewer-preview'); return [i.naturalWidth, i.naturalHeight];"), [48, 32]);
    const text = await pageText();
    assert.ok(text.includes("photo.png · "), "the footer with name and size");
    assert.ok(text.includes("Show in folder"), "the workspace has a folder on this device");
    await shot("workspace-3-image.png");
  });

  it("replays three versions of a file in its history and restores the oldest", async () => {
    const texts = ["alpha\n", "alpha\nbeta\n", "alpha\nbeta\ngamma\n"];
    for (const text of texts) await secondDevice({ workspace: WORKSPACE, writes: [{ path: "notes/plan.md", text }] });
    await waitDisk("notes/plan.md", texts[2]);
    await go(`/w/${wsId}/f/notes/plan.md`);
    await until(async () => (await editorText()) === texts[2], { timeout: 20_000, what: "the latest text in the editor" });
    await until(() => clickButton("History"), { what: 'the "History" mode' });
    const buttons = "ul[aria-label=\"Versions\"] button";
    await until(async () => (await page(`return document.querySelectorAll('${buttons}').length`)) >= texts.length, { timeout: 30_000, what: "the versions listed" });
    const count = await page(`return document.querySelectorAll('${buttons}').length`);
    // The file header above the history keeps the file's size.
    const header = await page("return document.querySelector('button[title=\"Rename file\"]').parentElement.innerText");
    assert.match(header, new RegExp(`· ${Buffer.byteLength(texts[2])} B`), `the header reads ${JSON.stringify(header)}`);
    assert.ok((await pageText()).includes(`${count} versions`), "the count line");
    assert.ok((await pageText()).includes("Latest version"), "the newest is shown first");
    // Replay every version, oldest first (the list is newest first).
    const shown = () => page("const t = document.querySelector('[data-testid=version-text]'); const pre = t && t.querySelector('pre'); return pre ? pre.textContent : t ? t.textContent : null;");
    const replayed = [];
    for (let i = count - 1; i >= 0; i--) {
      await page(`document.querySelectorAll('${buttons}')[arguments[0]].click(); return true;`, i);
      await until(async () => (await page(`return document.querySelectorAll('${buttons}')[arguments[0]].getAttribute('aria-pressed') === 'true'`, i)) && (await shown()) !== null, { what: `version ${i}` });
      replayed.push(await shown());
    }
    // Creating the file may add a snapshot before the first write; each write is one version.
    const distinct = replayed.filter((t) => t !== "(empty)").filter((t, i, all) => i === 0 || all[i - 1] !== t);
    assert.deepEqual(distinct, texts, `the versions replayed in order (${JSON.stringify(replayed)})`);
    assert.equal(replayed.at(-1), texts[2]);
    // Back to the oldest version holding the first text.
    const oldest = count - 1 - replayed.indexOf(texts[0]);
    await page(`document.querySelectorAll('${buttons}')[arguments[0]].click(); return true;`, oldest);
    await until(async () => (await shown()) === texts[0] && (await pageText()).includes("Viewing an older version (read-only)"), { what: "the first version shown as older" });
    await shot("workspace-4-history.png");
    assert.ok(await clickButton("Restore this version"));
    await until(async () => (await editorText()) === "alpha\n", { timeout: 20_000, what: "the restored text in the editor" });
    await waitDisk("notes/plan.md", "alpha\n");
    const answer = await secondDevice({ workspace: WORKSPACE, writes: [], reads: ["notes/plan.md"] });
    assert.equal(answer.texts["notes/plan.md"], "alpha\n", "the restore reached the other device");
  });

  it("finds a file by a fragment of its name in the jump search", async () => {
    await go(`/w/${wsId}`);
    await until(() => page(`const b = [...document.querySelectorAll('button')].find((b) => b.textContent.includes('Jump to…')); if (!b) return false; b.click(); return true;`), { what: 'the "Jump to…" button' });
    await until(() => page("return !!document.querySelector('input[aria-label=\"Jump to\"]')"), { what: "the jump search field" });
    const input = await app.session.find('input[aria-label="Jump to"]');
    await app.session.sendKeys(input, "ay2");
    await until(() => page(`return [...document.querySelectorAll('[role=listbox] [role=option]')].some((o) => o.textContent.includes('day2.md'));`), { what: "day2.md among the results" });
    const first = await page("return document.querySelector('[role=listbox] [role=option]').textContent");
    assert.ok(first.includes("day2.md"), `the best result is day2.md, not ${first}`);
    await app.session.sendKeys(input, ENTER);
    await until(async () => (await path()) === `/w/${wsId}/f/trip/notes/day2.md`, { what: "day2.md opened" });
    await until(async () => (await editorText()) === "Day two\n", { timeout: 20_000, what: "day2.md in the editor" });
  });

  it('renders a doc at "/help" and serves /llms.txt', async () => {
    await go("/help");
    await until(() => page("const a = document.querySelector('article.tq-doc-prose'); return !!a && !!a.querySelector('h1, h2') && a.textContent.length > 200;"), { timeout: 20_000, what: "a doc rendered" });
    const items = await page("return [...document.querySelectorAll('nav[aria-label=Docs] .tq-docs-item')].map((e) => e.textContent.trim())");
    assert.ok(items.length >= 5, `the docs list (${items.join(", ")})`);
    await shot("workspace-5-help.png");
    // A doc chosen from the list shows its own heading.
    await page(`[...document.querySelectorAll('nav[aria-label=Docs] .tq-docs-item')].find((e) => e.textContent.trim() === 'Real-time Collaboration')?.click(); return true;`);
    await until(() => page("return document.querySelector('article.tq-doc-prose')?.textContent.includes('Every text file of a workspace is a live shared document')"), { what: "the collaboration doc" });
    const llms = await app.session.evalPromise("const r = await fetch('tqshell://localhost/llms.txt'); return { status: r.status, type: r.headers.get('content-type'), text: await r.text() };");
    assert.equal(llms.status, 200);
    assert.match(llms.type ?? "", /^text\/plain/);
    // The guide holds the docs marked for it, the collaboration doc among them.
    const body = readFileSync(join(REPO, "content", "docs", "collaboration.md"), "utf8").split("\n---\n").slice(1).join("\n---\n").trim();
    assert.ok(llms.text.includes(body.split("\n").find((l) => l.length > 40)), "the collaboration doc's text in /llms.txt");
  });

  // Seen failing: "/help" borrows a stand-in workspace record (id "help")
  // for its frame, and the header offers the diagnostics pages of that
  // record, links into a workspace that does not exist.
  it('offers no diagnostics links into the stand-in workspace of "/help"', async () => {
    await go("/help");
    await until(() => page("return !!document.querySelector('article.tq-doc-prose')"), { what: "the help page" });
    const links = await page("return [...document.querySelectorAll('a')].map((a) => a.getAttribute('href')).filter((h) => h && h.startsWith('/w/help'))");
    assert.deepEqual(links, []);
  });

  it("runs the self-test page green against the service for a super-admin", async () => {
    await go(`/w/${wsId}/e2ee-verify`);
    await waitText("E2EE Verification", "the self-test page", 20_000);
    const total = await page("return document.querySelectorAll('li[data-check]').length");
    // "Run all" leaves out the heavy checks.
    const heavy = await page("return [...document.querySelectorAll('li[data-check]')].filter((li) => li.textContent.includes('(heavy)')).length");
    assert.ok(total > heavy, "checks are listed");
    assert.ok(await clickButton("Run all"));
    await until(async () => (await pageText()).includes("=== Done:"), { timeout: 120_000, interval: 500, what: "the self-test run to finish" });
    const counts = await page("return document.querySelector('[data-testid=verify-counts]').textContent");
    const [, run, failed, passed, skipped] = /(\d+) run · (\d+) failed · (\d+) passed · (\d+) skipped/.exec(counts).map(Number);
    const failing = await page("return [...document.querySelectorAll('li[data-check]')].filter((li) => li.textContent.startsWith('FAIL')).map((li) => li.textContent)");
    assert.deepEqual(failing, [], "no failing check");
    assert.equal(failed, 0);
    assert.equal(run, total - heavy, "every check but the heavy ones ran");
    assert.equal(passed + skipped, run);
    assert.ok(passed > 0);
    await shot("workspace-6-self-test.png");
  });
});
