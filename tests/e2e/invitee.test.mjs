// An invited newcomer gets in, on his own fresh program: Ada invites Bo on
// her People page (no mail server, so the page shows the link), Bo makes his
// account on the service's invitation page, signs in from a program with its
// own HOME, sets his encryption passphrase and, once Ada's device grants him
// the key, his program opens the workspace. An account the operator made
// without a verified address is told how to verify it (Resend; the operator's
// verify-user), never that encryption is locked, and once verified it is
// asked for its passphrase.
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { DatabaseSync } from "node:sqlite";
import { api, formBrowser, signInToken } from "./lib/forms.mjs";
import { launch } from "./lib/launch.mjs";
import { TOVRIN, suiteNeeds } from "./lib/paths.mjs";
import { ACCOUNT, OUT, startSignedIn } from "./lib/person.mjs";
import { pageHelpers } from "./lib/road.mjs";

const skip = suiteNeeds();
const BO = { email: "bo@example.com", password: "bo's long password", name: "Bo", passphrase: "bo's own passphrase" };
const CLEO = { email: "cleo@example.com", password: "cleo's long password", name: "Cleo" };
const LOCKED = "Reload to unlock";

describe("an invited newcomer on his own program", { skip }, () => {
  let p;
  let h;
  let wsId;
  /** The other person's program: its own HOME and display, the same fake browser signing in as them. */
  let other = null;
  const oh = pageHelpers(() => other);
  const homes = [];

  const query = (sql, ...args) => {
    const db = new DatabaseSync(join(p.svc.dataDir, "service.sqlite"));
    try {
      return db.prepare(sql).all(...args);
    } finally {
      db.close();
    }
  };

  const startOther = async (person) => {
    await stopOther();
    const home = mkdtempSync(join(tmpdir(), "tq-e2e-invitee-home-"));
    homes.push(home);
    other = await launch({ binary: TOVRIN, home, env: { ...p.env, TQ_E2E_EMAIL: person.email, TQ_E2E_PASSWORD: person.password } });
    other.tag = person.name;
    await oh.clientReady();
    await oh.load("localStorage.setItem('tq-server-url', arguments[0]); location.reload(); return true;", p.svc.url);
    await oh.waitText("Sign in", "the sign-in screen");
    assert.ok(await oh.clickButton("Sign in in your browser"), "the sign-in button");
  };
  const stopOther = async () => {
    if (!other) return;
    writeFileSync(join(OUT, `invitee-${other.tag.toLowerCase()}-output.log`), other.output());
    const o = other;
    other = null;
    await o.stop();
  };

  before(async () => {
    p = await startSignedIn({ tag: "invitee" });
    h = p.h;
    wsId = p.ids.Notes;
  });

  after(async () => {
    await stopOther();
    await p?.stop();
    if (!process.env.TQ_E2E_KEEP) for (const home of homes) rmSync(home, { recursive: true, force: true });
  });

  it("Ada invites Bo on the People page, Bo creates his account on the invitation page, sets his passphrase and, once granted, opens Notes", async (t) => {
    await h.load("location.assign(arguments[0]); return true;", `/settings/ws/${wsId}/people`);
    await h.until(() => h.page("return !!document.querySelector('.tq-people-page .tq-person-row')"), { timeout: 30_000, what: "the People page" });
    assert.ok(await h.clickButton("Add person"), "the Add person button");
    await h.until(() => h.typeInto('form.tq-person-form input[aria-label="Email"]', BO.email), { what: "Bo's address in the invite form" });
    assert.ok(await h.until(() => h.clickButton("Invite"), { what: "the Invite button" }));
    const notice = await h.until(() => h.page("const n = document.querySelector('.tq-people-invited'); return n ? n.innerText : null;"), { what: "the invitation notice" });
    assert.match(notice, /No mail was sent/);
    const link = await h.page("return document.querySelector('.tq-people-invited pre').textContent");
    const [invitation] = query("SELECT id FROM invitations WHERE workspace_id = ? AND email = ?", wsId, BO.email);
    assert.equal(new URL(link).pathname, `/invite/${invitation.id}`);

    const browser = formBrowser(p.svc.url);
    const form = await browser.get(`/invite/${invitation.id}`);
    assert.equal(form.status, 200);
    const joined = await browser.post(`/invite/${invitation.id}`, form.html, { name: BO.name, password: BO.password, confirm: BO.password });
    assert.equal(joined.status, 200, joined.html);
    assert.match(joined.html, /You joined Notes/);
    const [bo] = query("SELECT id, email_verified FROM users WHERE email = ?", BO.email);
    assert.equal(bo.email_verified, 1, "an account made on the invitation page counts as verified");

    await startOther(BO);
    await oh.waitText("Set your encryption passphrase", "Bo's passphrase screen", 30_000);
    assert.ok(!(await oh.pageText()).includes(LOCKED));
    await oh.until(() => oh.typeInto('input[placeholder="encryption passphrase"]', BO.passphrase), { what: "Bo's passphrase typed" });
    await oh.until(() => oh.typeInto('input[placeholder="confirm passphrase"]', BO.passphrase), { what: "Bo's passphrase confirmed" });
    assert.ok(await oh.clickButton("Create & continue"));
    await oh.waitText("Save your recovery key", "Bo's recovery key", 30_000);
    await oh.page("document.querySelector('input[type=checkbox]').click(); return true;");
    assert.ok(await oh.clickButton("Continue"));
    await oh.until(async () => (await oh.page("return location.pathname")) === `/w/${wsId}`, { what: "Bo's program on Notes" });
    // Ada's open session grants an accepted invitee on its own within seconds,
    // so Bo either waits for the grant or finds it there already.
    const first = await oh.until(
      async () => {
        const text = await oh.pageText();
        if (text.includes("needs to approve your access")) return "waiting";
        const open = await oh.page("return !!document.querySelector('.tq-pane') && !document.body.innerText.includes('Encrypted workspace')");
        return open ? "open" : null;
      },
      { timeout: 30_000, what: "Bo waiting for a grant, or granted already" },
    );
    t.diagnostic(first === "waiting" ? "Bo waited for the grant" : "Bo's grant was there before his workspace opened");
    if (first === "waiting") await oh.shot(join(OUT, "invitee-waiting.png"));

    // Ada grants him on her device, comparing nothing here: the code check is a person's.
    await h.load("location.assign(arguments[0]); return true;", `/settings/ws/${wsId}/encryption`);
    const boRow = () => h.page("const li = document.querySelector(`li[data-member='${arguments[0]}']`); return li ? li.innerText : null;", bo.id);
    const state = await h.until(async () => {
      const row = (await boRow()) ?? "";
      if (/Has access/.test(row)) return "granted";
      return /Grant/.test(row) ? "grant" : null;
    }, { timeout: 30_000, what: "Bo on Ada's encryption access list" });
    t.diagnostic(state === "grant" ? "Ada granted Bo with her Grant button" : "Ada's device had granted Bo on its own before the list showed him");
    if (state === "grant") {
      assert.ok(
        await h.page("const li = document.querySelector(`li[data-member='${arguments[0]}']`); const b = [...li.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Grant'); if (!b) return false; b.click(); return true;", bo.id),
        "Ada's Grant button for Bo",
      );
    }
    await h.until(async () => /Has access/.test((await boRow()) ?? ""), { timeout: 30_000, what: "Bo granted on Ada's list" });
    const [grant] = query("SELECT COUNT(*) AS n FROM key_grants WHERE workspace_id = ? AND user_id = ?", wsId, bo.id);
    assert.equal(grant.n, 1, "the service holds Bo's grant");

    // His waiting screen tries again on its own (at most a minute apart).
    await oh.until(() => oh.page("return !!document.querySelector('.tq-pane') && !document.body.innerText.includes('Encrypted workspace')"), {
      timeout: 120_000,
      what: "Notes open on Bo's program",
    });
    assert.ok(!(await oh.pageText()).includes(LOCKED));
    await oh.shot(join(OUT, "invitee-open.png"));
    await stopOther();
  });

  it("an account the operator made unverified is told to verify its address; verified by the operator, it is asked for its passphrase", async () => {
    await p.svc.run("create-user", ["--email", CLEO.email, "--password", CLEO.password, "--name", CLEO.name]);
    // Ada invites her; Cleo joins on the invitation page with the password she already has.
    const adaToken = await signInToken(p.svc.url, ACCOUNT.email, ACCOUNT.password);
    const invited = await api(p.svc.url, adaToken, "POST", "/api/auth/organization/invite-member", { email: CLEO.email, organizationId: wsId });
    assert.equal(invited.status, 200);
    const path = new URL(invited.json.url).pathname;
    const browser = formBrowser(p.svc.url);
    const form = await browser.get(path);
    const joined = await browser.post(path, form.html, { password: CLEO.password });
    assert.equal(joined.status, 200, joined.html);
    const [cleo] = query("SELECT id, email_verified FROM users WHERE email = ?", CLEO.email);
    assert.equal(cleo.email_verified, 0);

    await startOther(CLEO);
    await oh.until(async () => (await oh.page("return location.pathname")) === `/w/${wsId}`, { timeout: 30_000, what: "Cleo's program on Notes" });
    await oh.waitText("Verify your e-mail address", "the notice to verify the address", 30_000);
    assert.match(await oh.pageText(), new RegExp(CLEO.email.replace(".", "\\.")));
    assert.ok(!(await oh.pageText()).includes(LOCKED), "not told that encryption is locked");
    await oh.shot(join(OUT, "invitee-unverified.png"));

    // Resend: this service has no mail server, so the link waits in its outbox.
    assert.ok(await oh.clickButton("Resend"), "the Resend button");
    await oh.waitText("its operator holds it", "what Resend did");
    const outbox = join(p.svc.dataDir, "outbox");
    const mails = readdirSync(outbox).map((f) => readFileSync(join(outbox, f), "utf8"));
    assert.ok(mails.some((m) => m.startsWith(`To: ${CLEO.email}\n`) && /\/verify-email\?token=[A-Za-z0-9_-]{43}/.test(m)), "the verification mail in the outbox");

    assert.match(await p.svc.run("verify-user", ["--email", CLEO.email]), /is now verified/);
    assert.ok(await oh.clickButton("Check again"), "the Check again button");
    await oh.waitText("Set your encryption passphrase", "Cleo's passphrase screen", 30_000);
    await stopOther();
  });
});
