// Who gets the workspace key when the service lies, on the real program with
// a man-in-the-middle (`lib/hostile-service.mjs`) between it and the service.
// Ada is the admin with "Notes" open. The operator makes Eve a member behind
// Ada's back: the program grants her nothing, with manual approval off and
// on. Cleo, who already uses the program, accepts Ada's invitation and gets
// the key on her own within seconds while Ada's page stays open. With manual
// approval on, a roster answer forged to say "automatic" grants Finn, who
// accepted, nothing. A roster that swaps Cleo's keys for the service's gets
// no new grant, and the People page and the encryption settings say her
// security code changed. Turned back to automatic, the approval lets Finn in
// on his own.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { DatabaseSync } from "node:sqlite";
import sodium from "libsodium-wrappers-sumo";
import { api, formBrowser, signInToken } from "./lib/forms.mjs";
import { suiteNeeds } from "./lib/paths.mjs";
import { startSignedIn } from "./lib/person.mjs";
import { waitFor } from "./lib/proc.mjs";

const skip = suiteNeeds();
/** How long a device that grants on its own would have needed at most (its poll is 3 s). */
const QUIET_MS = 12_000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe("who gets the workspace key from a lying service", { skip }, () => {
  let p;
  let wsId;
  const people = {};

  const db = (fn) => {
    const d = new DatabaseSync(join(p.svc.dataDir, "service.sqlite"));
    try {
      return fn(d);
    } finally {
      d.close();
    }
  };
  const grantOf = (userId) => db((d) => d.prepare("SELECT grant_text FROM key_grants WHERE workspace_id = ? AND user_id = ?").get(wsId, userId)?.grant_text ?? null);
  const b64 = (bytes) => sodium.to_base64(bytes, sodium.base64_variants.ORIGINAL);

  /** An account that already uses the program: signed in on its own device, identity published. */
  async function account(name) {
    const email = `${name.toLowerCase()}@example.com`;
    const password = `${name}'s long password`;
    await p.svc.run("create-user", ["--email", email, "--password", password, "--name", name, "--email-verified"]);
    const token = await signInToken(p.svc.url, email, password);
    const box = sodium.crypto_box_keypair();
    const sign = sodium.crypto_sign_keypair();
    const published = await api(p.svc.url, token, "POST", "/api/keys/identity", {
      boxPublicKey: b64(box.publicKey),
      signPublicKey: b64(sign.publicKey),
      wrappedSecret: "wrapped",
      kdfSalt: "salt",
      recoveryWrappedSecret: "wrapped-too",
    });
    assert.equal(published.status, 200, JSON.stringify(published.json));
    const userId = db((d) => d.prepare("SELECT id FROM users WHERE email = ?").get(email).id);
    return (people[name] = { name, email, password, token, userId, box, sign });
  }

  /** The key a grant seals for this person, opened with their own private key. */
  function openGrant(person, text) {
    const g = JSON.parse(text);
    return sodium.crypto_box_seal_open(sodium.from_base64(g.s, sodium.base64_variants.ORIGINAL), person.box.publicKey, person.box.privateKey);
  }

  const openSettings = async (page, selector) => {
    await p.h.load("location.assign(arguments[0]); return true;", `/settings/ws/${wsId}/${page}`);
    await waitFor(() => p.h.page(`return !!document.querySelector(arguments[0])`, selector), { timeout: 30_000, what: `the ${page} settings` });
  };

  /** Ada invites the address on the People page and the person accepts on the service's invitation page. */
  async function inviteAndAccept(person) {
    await openSettings("people", ".tq-people-page .tq-person-row");
    assert.ok(await p.h.clickButton("Add person"), "the Add person button");
    await p.h.until(() => p.h.typeInto('form.tq-person-form input[aria-label="Email"]', person.email), { what: "the address in the invite form" });
    assert.ok(await p.h.until(() => p.h.clickButton("Invite"), { what: "the Invite button" }));
    const inv = await waitFor(() => db((d) => d.prepare("SELECT id FROM invitations WHERE workspace_id = ? AND email = ?").get(wsId, person.email)), {
      what: `${person.name}'s invitation at the service`,
    });
    await p.h.waitText("No mail was sent", "the invitation notice");
    const browser = formBrowser(p.svc.url);
    const form = await browser.get(`/invite/${inv.id}`);
    assert.equal(form.status, 200);
    const joined = await browser.post(`/invite/${inv.id}`, form.html, { password: person.password });
    assert.equal(joined.status, 200, joined.html);
    assert.match(joined.html, /You joined Notes/);
  }

  before(async () => {
    await sodium.ready;
    p = await startSignedIn({ tag: "hostile-service", hostile: true });
    wsId = p.ids.Notes;
  });

  after(async () => {
    await p?.stop();
  });

  it("a member the service adds behind the admin's back gets no grant, with manual approval off", async () => {
    const eve = await account("Eve");
    // The operator (or whoever holds the service) makes Eve a member directly.
    db((d) => d.prepare("INSERT INTO members (workspace_id, user_id, role, created_at) VALUES (?, ?, 'member', ?)").run(wsId, eve.userId, Date.now()));
    const roster = await api(p.svc.url, people.Eve.token, "GET", `/api/workspaces/${wsId}/keys`);
    assert.ok(roster.json.participants.some((x) => x.userId === eve.userId && x.boxPublicKey), "Eve is on the service's roster with keys");
    assert.equal(roster.json.autoGrant, true);
    // Opening the workspace (the unlock, its grant pass) and the People page grants her nothing.
    await p.h.load("location.assign(arguments[0]); return true;", `/w/${wsId}`);
    await openSettings("people", ".tq-people-page .tq-person-row");
    // The admin may still grant her by hand, after comparing the code the page shows.
    const CODE = /[0-9A-F]{4}( [0-9A-F]{4}){7}/;
    const waiting = await waitFor(
      async () => {
        const t = await p.h.page(`const r = document.querySelector('[data-waiting="${eve.userId}"]'); return r ? r.innerText : null;`);
        return t && CODE.test(t) ? t : null;
      },
      { what: "Eve waiting for the key on the People page, with her code" },
    );
    assert.match(waiting, /Eve/);
    assert.match(waiting, /Grant/);
    await sleep(QUIET_MS);
    assert.equal(grantOf(eve.userId), null, "no grant for Eve");
  });

  it("an invitee who already uses the program gets the key on her own within seconds, without a reload", async () => {
    const cleo = await account("Cleo");
    await inviteAndAccept(cleo);
    const started = Date.now();
    const text = await waitFor(() => grantOf(cleo.userId), { timeout: 20_000, what: "Cleo's grant, with Ada's page left open" });
    const seconds = (Date.now() - started) / 1000;
    console.log(`Cleo granted ${seconds.toFixed(1)} s after she accepted`);
    assert.equal(openGrant(cleo, text).length, 32, "the grant opens with Cleo's own key to a 32-byte key");
    const ada = db((d) => d.prepare("SELECT i.sign_public_key AS k FROM identities i JOIN users u ON u.id = i.user_id WHERE u.email = 'ada@example.com'").get().k);
    assert.equal(JSON.parse(text).g, ada, "signed by Ada's device");
    assert.equal(grantOf(people.Eve.userId), null, "still no grant for Eve");
  });

  it("with manual approval on, a forged automatic answer grants nobody: neither an invitee who accepted nor the added member", async () => {
    // The box takes a click once the workspace document and the service have both answered.
    await openSettings("encryption", ".tq-encryption-access input[type=checkbox]:enabled");
    await p.h.page("document.querySelector('.tq-encryption-access input[type=checkbox]').click(); return true;");
    await waitFor(() => db((d) => d.prepare("SELECT auto_grant FROM workspaces WHERE id = ?").get(wsId).auto_grant === 0), { what: "manual approval at the service" });
    await p.shot("hostile-service-1-manual.png");
    // From now on the service says "automatic" to the program.
    const forged = [];
    const unhook = p.mitm.rest(({ method, path, json }) => {
      if (method === "GET" && path === `/api/workspaces/${wsId}/keys` && json && typeof json === "object") {
        forged.push(path);
        return { ...json, autoGrant: true };
      }
      return undefined;
    });
    try {
      const finn = await account("Finn");
      await inviteAndAccept(finn);
      await p.h.load("location.assign(arguments[0]); return true;", `/w/${wsId}`);
      await openSettings("encryption", ".tq-encryption-access");
      await sleep(QUIET_MS);
      assert.ok(forged.length > 0, "the program read the forged roster");
      assert.equal(grantOf(finn.userId), null, "no grant for Finn");
      assert.equal(grantOf(people.Eve.userId), null, "no grant for Eve");
      assert.equal(await p.h.page("return document.querySelector('.tq-encryption-access input[type=checkbox]').checked"), true, "the panel still shows manual approval");
    } finally {
      unhook();
    }
  });

  it("manual approval turned off again: the invitee who accepted meanwhile gets the key, the added member still nothing", async () => {
    assert.ok(people.Finn, "Finn's account from the step before");
    await openSettings("encryption", ".tq-encryption-access input[type=checkbox]:enabled");
    assert.equal(await p.h.page("return document.querySelector('.tq-encryption-access input[type=checkbox]').checked"), true, "manual approval shown");
    await p.h.page("document.querySelector('.tq-encryption-access input[type=checkbox]').click(); return true;");
    await waitFor(() => db((d) => d.prepare("SELECT auto_grant FROM workspaces WHERE id = ?").get(wsId).auto_grant === 1), { what: "automatic approval at the service" });
    const text = await waitFor(() => grantOf(people.Finn.userId), { timeout: 20_000, what: "Finn's grant once approval is automatic again" });
    assert.equal(openGrant(people.Finn, text).length, 32);
    assert.equal(grantOf(people.Eve.userId), null, "no grant for Eve");
  });

  it("a member's keys swapped by the service get no grant, and the warning shows with both codes", async () => {
    const cleo = people.Cleo;
    assert.ok(cleo, "Cleo's account from the invitation step");
    const before = grantOf(cleo.userId);
    assert.ok(before, "Cleo's grant from the invitation step");
    assert.equal(db((d) => d.prepare("SELECT auto_grant FROM workspaces WHERE id = ?").get(wsId).auto_grant), 1, "approval is automatic");
    const fake = { box: sodium.crypto_box_keypair(), sign: sodium.crypto_sign_keypair() };
    const swap = (x) => ({ ...x, boxPublicKey: b64(fake.box.publicKey), signPublicKey: b64(fake.sign.publicKey), hasGrant: false });
    const unhook = p.mitm.rest(({ method, path, json }) => {
      if (method !== "GET" || !json || typeof json !== "object") return undefined;
      if (path === `/api/workspaces/${wsId}/keys` && Array.isArray(json.participants)) {
        return { ...json, autoGrant: true, participants: json.participants.map((x) => (x.userId === cleo.userId ? swap(x) : x)) };
      }
      if (path === `/api/workspaces/${wsId}/invitee-key` && json.userId === cleo.userId) return swap(json);
      return undefined;
    });
    try {
      await p.h.load("location.assign(arguments[0]); return true;", `/w/${wsId}`);
      await openSettings("encryption", ".tq-encryption-access");
      await p.h.waitText("Cleo's security code changed", "the warning in the encryption settings", 30_000);
      const notice = await p.h.page("const n = document.querySelector('.tq-encryption-access [data-testid=code-changed]'); return n ? n.innerText : null;");
      assert.match(notice, /Before: [0-9A-F]{4}( [0-9A-F]{4}){7}/);
      assert.match(notice, /Now: [0-9A-F]{4}( [0-9A-F]{4}){7}/);
      const codes = [...notice.matchAll(/(?:Before|Now): ([0-9A-F ]{39})/g)].map((m) => m[1]);
      assert.equal(codes.length, 2);
      assert.notEqual(codes[0], codes[1], "the two codes differ");
      const row = await p.h.page(`const r = document.querySelector('[data-member="${cleo.userId}"]'); return r ? [...r.querySelectorAll('button')].map((b) => b.textContent.trim()) : null;`);
      assert.deepEqual(row, ["Accept new code"], "no Grant for the swapped keys");
      await p.shot("hostile-service-2-code-changed.png");
      await openSettings("people", ".tq-people-page .tq-person-row");
      await p.h.waitText("Cleo's security code changed", "the warning on the People page", 30_000);
      await sleep(QUIET_MS / 2);
      assert.equal(grantOf(cleo.userId), before, "Cleo's grant is the one sealed to her own key");
    } finally {
      unhook();
    }
  });
});
