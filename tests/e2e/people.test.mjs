// People and agent seats on the real program and the service: the admin
// invites Bo on the People page, which shows the link since no mail is sent,
// Bo accepts on the service's invitation page and finds the workspace in his
// list, and the open page shows him as a member; the admin makes him an admin and then
// removes him; the admin mints an agent seat and downloads its file, the
// agent's `tq` adds the credential and writes a note that lands in the
// workspace's folder on the desktop; revoking the seat makes the next call
// fail with a clear message. The MCP server with the seat's credential
// writes and reads through its tools. The seat makes an app and saves its first
// version, which the desktop receives; locked to Ada, it is no longer
// delivered to the seat.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { DatabaseSync } from "node:sqlite";
import { api, formBrowser, signInToken } from "./lib/forms.mjs";
import { launch } from "./lib/launch.mjs";
import { BUILD, REPO, TOVRIN, suiteNeeds } from "./lib/paths.mjs";
import { waitFor } from "./lib/proc.mjs";
import { installFakeBrowser, pageHelpers, signUpAndCreateWorkspace } from "./lib/road.mjs";
import { startService } from "./lib/service.mjs";
import { runMcp, runTool } from "./lib/tools.mjs";

const OUT = join(BUILD, "e2e");
const TQ = join(REPO, "dist", "cli", "tq.mjs");
const TQ_MCP = join(REPO, "dist", "cli", "tq-mcp.mjs");
const ADA = { email: "ada@example.com", password: "correct horse battery", name: "Ada" };
const BO = { email: "bo@example.com", password: "bo's long password", name: "Bo" };
const PASSPHRASE = "a long enough passphrase";
const skip = suiteNeeds({ files: [TQ] });

describe("people, invitations and agent seats", { skip }, () => {
  let svc;
  let app;
  let home;
  let agentHome;
  let wsId;
  let boToken;
  const h = pageHelpers(() => app);

  // The service's own store, read as the operator would.
  const query = (sql, ...args) => {
    const db = new DatabaseSync(join(svc.dataDir, "service.sqlite"));
    try {
      return db.prepare(sql).all(...args);
    } finally {
      db.close();
    }
  };
  const openPeople = async () => {
    // Opened from the People page itself, the old page already shows rows and a ready client:
    // only the new page's rows say that its key was found and its roster loaded.
    await h.load("location.assign(arguments[0]); return true;", `/settings/ws/${wsId}/people`);
    try {
      await waitFor(() => h.page("return !!document.querySelector('.tq-people-page .tq-person-row')"), { timeout: 30_000, what: "the People page with its rows" });
    } catch (e) {
      await h.shot(join(OUT, "people-failed.png"));
      throw new Error(`${e.message}; the page at ${await h.page("return location.pathname")} shows:\n${await h.pageText()}`);
    }
  };
  /** innerText of the person row that shows `email`, or null. */
  const personRow = (email) =>
    h.page("const r = [...document.querySelectorAll('.tq-person-row')].find((li) => li.innerText.includes(arguments[0])); return r ? r.innerText : null;", email);
  const clickInRow = (email, selector) =>
    h.page(
      `const r = [...document.querySelectorAll('.tq-person-row')].find((li) => li.innerText.includes(arguments[0]));
       const b = r && [...r.querySelectorAll(arguments[1])].find((b) => !b.disabled);
       if (!b) return false; b.click(); return true;`,
      email,
      selector,
    );
  const clickLinkButton = (email, label) =>
    h.page(
      `const r = [...document.querySelectorAll('.tq-person-row')].find((li) => li.innerText.includes(arguments[0]));
       const b = r && [...r.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[1]);
       if (!b) return false; b.click(); return true;`,
      email,
      label,
    );
  const agentEnv = () => {
    const env = { ...process.env, HOME: agentHome, TQ_SEATS_DIR: join(agentHome, ".tovrin", "seats") };
    delete env.TQ_SEAT;
    delete env.TQ_AGENT_FILE;
    delete env.TQ_CHANNEL;
    return env;
  };
  const tq = (args, input) => runTool(TQ, args, agentEnv(), { input });

  before(async () => {
    mkdirSync(OUT, { recursive: true });
    const work = mkdtempSync(join(tmpdir(), "tq-e2e-people-"));
    const bin = join(work, "bin");
    installFakeBrowser(bin);
    agentHome = join(work, "agent");
    mkdirSync(agentHome);
    svc = await startService();
    await svc.run("create-user", ["--email", ADA.email, "--password", ADA.password, "--name", ADA.name, "--email-verified"]);
    home = mkdtempSync(join(tmpdir(), "tq-e2e-home-"));
    app = await launch({ binary: TOVRIN, home, env: { PATH: `${bin}:${process.env.PATH}`, TQ_E2E_EMAIL: ADA.email, TQ_E2E_PASSWORD: ADA.password } });
    await h.clientReady();
    await h.load("localStorage.setItem('tq-server-url', arguments[0]); location.reload(); return true;", svc.url);
    wsId = await signUpAndCreateWorkspace(h, { home, passphrase: PASSPHRASE, name: "Notes" });
  });

  after(async () => {
    if (app) {
      writeFileSync(join(OUT, "people-output.log"), app.output());
      await app.stop();
    }
    await svc?.stop();
    if (home && !process.env.TQ_E2E_KEEP) rmSync(home, { recursive: true, force: true });
  });

  it("the admin invites Bo, who accepts on the invitation page and then has the workspace", async () => {
    await openPeople();
    assert.match((await personRow(ADA.email)) ?? "", /\(you\)/);
    assert.ok(await h.clickButton("Add person"), "the Add person button");
    await h.until(() => h.typeInto('form.tq-person-form input[aria-label="Email"]', BO.email), { what: "Bo's address in the invite form" });
    assert.ok(await h.until(() => h.clickButton("Invite"), { what: "the Invite button" }));
    await waitFor(async () => /Pending/.test((await personRow(BO.email)) ?? ""), { what: "Bo's pending row" });
    await h.shot(join(OUT, "people-1-invited.png"));

    // This service has no mail server: the page says so and shows the link to hand on.
    const notice = await waitFor(() => h.page("const n = document.querySelector('.tq-people-invited'); return n ? n.innerText : null;"), { what: "the invitation notice" });
    assert.match(notice, /No mail was sent/);
    const link = await h.page("return document.querySelector('.tq-people-invited pre').textContent");
    const [invitation] = query("SELECT id, role FROM invitations WHERE workspace_id = ? AND email = ?", wsId, BO.email);
    assert.equal(invitation?.role, "member");
    assert.equal(new URL(link).pathname, `/invite/${invitation.id}`);
    const browser = formBrowser(svc.url);
    const form = await browser.get(`/invite/${invitation.id}`);
    assert.equal(form.status, 200);
    assert.match(form.html, /Join Notes/);
    const joined = await browser.post(`/invite/${invitation.id}`, form.html, { name: BO.name, password: BO.password, confirm: BO.password });
    assert.equal(joined.status, 200, joined.html);
    assert.match(joined.html, /You joined Notes/);
    // The link is used up.
    assert.equal((await browser.get(`/invite/${invitation.id}`)).status, 404);

    boToken = await signInToken(svc.url, BO.email, BO.password);
    const list = await api(svc.url, boToken, "GET", "/api/workspaces");
    assert.equal(list.status, 200);
    assert.deepEqual(list.json.map((w) => [w.id, w.name, w.role]), [[wsId, "Notes", "member"]]);

    // The open page follows the acceptance by itself, without a reload.
    await waitFor(async () => {
      const row = (await personRow(BO.email)) ?? "";
      return row.includes("Bo") && !row.includes("Pending") && row.includes("Member");
    }, { timeout: 40_000, what: "Bo as a member on the People page, without a reload" });
  });

  it("the admin makes Bo an admin, then removes him after confirming", async () => {
    assert.ok(boToken, 'no sign-in for Bo: the step "the admin invites Bo, who accepts on the invitation page and then has the workspace" failed, and this step works on his membership');
    assert.ok(await clickLinkButton(BO.email, "Edit"), "Bo's Edit button");
    await waitFor(() => h.clickButton("Admin", 'form[aria-label="Edit Bo"]'), { what: "the Admin role in Bo's form" });
    assert.ok(await waitFor(() => h.clickButton("Save", 'form[aria-label="Edit Bo"]'), { what: "Save" }));
    await waitFor(async () => /Admin/.test((await personRow(BO.email)) ?? ""), { what: "Bo shown as an admin" });
    const people = await api(svc.url, boToken, "GET", `/api/workspaces/${wsId}/people`);
    assert.equal(people.json.people.find((p) => p.email === BO.email)?.role, "admin");

    assert.ok(await clickInRow(BO.email, 'button[aria-label="Remove"]'), "Bo's Remove button");
    await h.waitText("Remove from the workspace?", "the confirmation");
    await h.shot(join(OUT, "people-2-remove-confirm.png"));
    assert.ok(await waitFor(() => h.clickButton("Remove"), { what: "the dialog's Remove" }));
    await waitFor(async () => (await personRow(BO.email)) === null, { what: "Bo's row gone" });
    assert.deepEqual((await api(svc.url, boToken, "GET", "/api/workspaces")).json, []);
    assert.equal((await api(svc.url, boToken, "GET", `/api/workspaces/${wsId}/people`)).status, 404);
  });

  let credential;
  const NO_SEAT = 'no seat credential: the step "the admin mints an agent seat and downloads its file" failed, and this step runs with its seat';

  it("the admin mints an agent seat and downloads its file", async () => {
    await openPeople();
    assert.ok(await h.clickButton("Add agent seat"), "the Add agent seat button");
    await h.until(() => h.typeInto('form[aria-label="New agent seat"] input[aria-label="Name"]', "Research agent"), { what: "the seat's name in its form" });
    assert.ok(await h.until(() => h.clickButton("Create seat"), { what: "Create seat" }));
    await h.waitText("can now reach Notes", "the seat's credential panel", 30_000);
    assert.ok(await h.clickButton("Download the seat file"));
    const downloads = join(home, "Downloads");
    const listed = () => (existsSync(downloads) ? readdirSync(downloads) : []);
    const file = await waitFor(() => listed().find((f) => /^tovrin-seat-.*\.md$/.test(f)), { what: "the seat file in Downloads" }).catch((e) => {
      throw new Error(`${e.message}; Downloads holds ${JSON.stringify(listed())}`);
    });
    assert.equal(file, "tovrin-seat-notes-research-agent.md");
    // The file shows up before its bytes are all written: wait for the set-up line.
    const text = await waitFor(
      () => {
        const t = readFileSync(join(downloads, file), "utf8");
        return /seat add '[^']+'/.test(t) ? t : undefined;
      },
      { what: "the set-up line with the credential in the seat file" },
    );
    assert.match(text, new RegExp(`Workspace: Notes \\(\`${wsId}\`\\)`));
    assert.equal(statSync(join(downloads, file)).mode & 0o777, 0o600, "the seat file is for its owner only");
    credential = /seat add '([^']+)'/.exec(text)[1];
    await h.shot(join(OUT, "people-3-seat-credential.png"));
    assert.ok(await h.clickButton("Done"));
    await waitFor(() => h.page("const li = document.querySelector('.tq-agent-seats li[data-seat]'); return !!li && li.innerText.includes('Research agent') && li.innerText.includes('has key');"), {
      what: "the seat's row with its key",
    });
    await h.shot(join(OUT, "people-4-page.png"));
  });

  it("tq with the seat writes a note that the service holds when tq returns and that lands on the desktop's disk", async () => {
    assert.ok(credential, NO_SEAT);
    const add = await tq(["seat", "add", credential, "--name", "research"]);
    assert.deepEqual(add, { code: 0, out: `saved seat "research" → ${svc.url} workspace ${wsId}\n`, err: "" });

    const wiresBefore = new Set(query("SELECT DISTINCT wire_id AS w FROM sync_frames WHERE workspace_id = ?", wsId).map((r) => r.w));
    const text = "# From the seat\n\nline two\n";
    assert.deepEqual(await tq(["write", "notes/b.md"], text), { code: 0, out: "", err: "" });
    // tq has exited: the note's own document must already be stored at the service.
    const newWires = query("SELECT DISTINCT wire_id AS w FROM sync_frames WHERE workspace_id = ?", wsId)
      .map((r) => r.w)
      .filter((w) => !wiresBefore.has(w));
    assert.ok(newWires.some((w) => /^[0-9a-f-]{36}$/.test(w)), `a stored frame of the note's document (new wires: ${JSON.stringify(newWires)})`);

    const onDisk = join(home, "Tovrin", "Notes", "notes", "b.md");
    await waitFor(() => existsSync(onDisk) && readFileSync(onDisk, "utf8") === text, { timeout: 30_000, what: "notes/b.md in the desktop's workspace folder" });
  });

  it("the MCP server with TQ_SEAT reads and writes through its tools, and the file lands on the desktop's disk", async () => {
    assert.ok(credential, NO_SEAT);
    const call = (id, name, args) => ({ jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: args } });
    const answers = await runMcp(TQ_MCP, [call(1, "tq_write", { path: "mcp/one.md", content: "from the MCP server\n" }), call(2, "tq_read", { path: "notes/b.md" })], {
      ...agentEnv(),
      TQ_SEAT: credential,
    });
    const byId = new Map(answers.map((a) => [a.id, a.result]));
    assert.equal(byId.get(1)?.isError, undefined, JSON.stringify(byId.get(1)));
    assert.deepEqual(JSON.parse(byId.get(2).content[0].text), { path: "notes/b.md", content: "# From the seat\n\nline two\n" });
    const onDisk = join(home, "Tovrin", "Notes", "mcp", "one.md");
    await waitFor(() => existsSync(onDisk) && readFileSync(onDisk, "utf8") === "from the MCP server\n", { timeout: 30_000, what: "mcp/one.md in the desktop's workspace folder" });
  });

  let appSaved = false;
  const PAGE = '<!doctype html><html><head><script type="application/tq+json">{"name":"ledger","version":"1.0.0","displayName":"Ledger"}</script></head><body>ledger</body></html>\n';

  it("tq app create, draft push and save give version 0.0.1, which the desktop receives", async () => {
    assert.ok(credential, NO_SEAT);
    const dir = join(agentHome, "ledger");
    mkdirSync(join(dir, "lib"), { recursive: true });
    writeFileSync(join(dir, "index.html"), PAGE);
    writeFileSync(join(dir, "lib", "app.js"), "export const x = 1;\n");
    const open = `${svc.url}/w/${wsId}/app/ledger`;
    assert.deepEqual(await tq(["app", "create", "ledger", "--title", "Ledger"]), { code: 0, out: `created ledger\n${open}\n`, err: "" });
    assert.deepEqual(await tq(["app", "draft", "push", "ledger", dir]), {
      code: 0,
      out: `pushed 2 file(s) into ledger's draft\n  index.html\n  lib/app.js\n${open}?v=draft\n`,
      err: "",
    });
    assert.deepEqual(await tq(["app", "save", "ledger"]), { code: 0, out: `saved ledger v0.0.1\n${open}\n`, err: "" });
    const versions = await tq(["app", "versions", "ledger"]);
    assert.equal(versions.code, 0, versions.err);
    const listed = JSON.parse(versions.out);
    assert.equal(listed.opens, "0.0.1");
    assert.deepEqual(listed.versions.map((v) => [v.version, v.files]), [["0.0.1", 2]]);
    // The desktop program lists the app it was sent.
    await h.load("location.assign(arguments[0]); return true;", `/w/${wsId}`);
    await h.waitText("Ledger", "the app in the desktop's sidebar", 30_000);
    // And the saved version's code in the workspace's folder.
    const code = join(home, "Tovrin", "Notes", "_tqApps", "ledger", "code", "0.0.1");
    await waitFor(() => existsSync(join(code, "lib", "app.js")) && readFileSync(join(code, "index.html"), "utf8") === PAGE, { timeout: 30_000, what: "version 0.0.1 on the desktop's disk" });
    appSaved = true;
  });

  it("an app locked to one person is not delivered to another participant", async () => {
    assert.ok(credential, NO_SEAT);
    assert.ok(appSaved, 'no saved app: the step "tq app create, draft push and save give version 0.0.1, which the desktop receives" failed, and this step locks its app');
    const seatToken = JSON.parse(Buffer.from(credential, "base64url").toString("utf8")).tok;
    assert.ok(seatToken, "the credential carries the seat's token");
    // The app's files carry its scope in their ids ("s.<scope>.<uuid>"); the service groups them by it.
    const scoped = query("SELECT DISTINCT wire_id AS w FROM sync_frames WHERE workspace_id = ?", wsId)
      .map((r) => r.w)
      .filter((w) => w.startsWith("s."));
    assert.ok(scoped.length > 0, "a stored file of the new app under its scope");
    const scope = scoped[0].split(".")[1];
    assert.ok(scoped.every((w) => w.split(".")[1] === scope), `one scope for the app's files: ${JSON.stringify(scoped)}`);
    const history = (token) => api(svc.url, token, "GET", `/api/workspaces/${wsId}/history/${encodeURIComponent(scoped[0])}`);
    assert.equal((await history(seatToken)).status, 200, "the unlocked app reaches the seat");

    // Lock it to Ada, as the access editor's setScope does.
    const adaToken = await signInToken(svc.url, ADA.email, ADA.password);
    const me = await api(svc.url, adaToken, "GET", "/api/user/me");
    const adaId = me.json?.id ?? me.json?.user?.id;
    assert.ok(adaId, `Ada's id in ${JSON.stringify(me.json)}`);
    const locked = await api(svc.url, adaToken, "PUT", `/api/workspaces/${wsId}/scopes/${scope}`, { locked: true, members: [adaId] });
    assert.equal(locked.status, 200, JSON.stringify(locked.json));

    assert.equal((await history(adaToken)).status, 200, "Ada still receives the app");
    const refused = await history(seatToken);
    assert.equal(refused.status, 404, "the seat no longer receives the locked app");
    assert.deepEqual(refused.json, { error: "file not found" });
    // Its files outside the app are still delivered to the seat.
    const note = query("SELECT DISTINCT wire_id AS w FROM sync_frames WHERE workspace_id = ? AND wire_id NOT LIKE 's.%'", wsId).map((r) => r.w).find((w) => /^[0-9a-f-]{36}$/.test(w));
    assert.ok(note);
    assert.equal((await api(svc.url, seatToken, "GET", `/api/workspaces/${wsId}/history/${note}`)).status, 200);
  });

  it("revoking the seat on the People page makes the next tq call fail with a clear message", async () => {
    assert.ok(credential, NO_SEAT);
    await openPeople();
    await waitFor(() => h.page("return !!document.querySelector('.tq-agent-seats li[data-seat]')"), { what: "the seat's row" });
    assert.ok(await h.page("const b = document.querySelector('.tq-agent-seats li[data-seat] button[aria-label=\"Revoke\"]'); if (!b) return false; b.click(); return true;"), "the seat's Revoke button");
    await h.waitText("Revoke this agent seat?", "the confirmation");
    assert.ok(await waitFor(() => h.clickButton("Revoke"), { what: "the dialog's Revoke" }));
    await waitFor(() => h.page("return !document.querySelector('.tq-agent-seats li[data-seat]')"), { what: "the seat's row gone" });

    const result = await tq(["write", "notes/c.md", "too late"]);
    assert.equal(result.code, 1);
    assert.match(result.err, /^tq: 401: .*\. The service no longer accepts this agent seat; it may have been revoked\. Ask a workspace admin for a new seat/);
    assert.ok(!existsSync(join(home, "Tovrin", "Notes", "notes", "c.md")));
  });
});
