import { beforeAll, describe, expect, it } from "vitest";
import {
  type Identity,
  deriveKeyFromPassphrase,
  fromBase64,
  generateIdentity,
  initCrypto,
  newSymmetricKey,
  publicIdentity,
  randomSalt,
  sealKey,
  signDetached,
  toBase64,
} from "./crypto";
import {
  assertPassphrase,
  formatKdfSalt,
  grantMessage,
  makeOrgKeyGrant,
  makeWorkspaceKeyGrant,
  openOrgKeyGrant,
  openWorkspaceKeyGrant,
  parseKdfSalt,
  parseRecoveryKey,
  passphraseProblem,
  recoveryKeyFileText,
  unwrapIdentity,
  unwrapWorkspaceKey,
  workspaceGrantContext,
  wrapIdentity,
  wrapWorkspaceKey,
} from "./e2ee-keys";

let alice: Identity;
let bob: Identity;
let wsKey: Uint8Array;

beforeAll(async () => {
  await initCrypto();
  alice = generateIdentity();
  bob = generateIdentity();
  wsKey = newSymmetricKey();
});

describe("workspace-key grants", () => {
  it("is a JSON text v, s, g, k that the recipient opens", () => {
    const text = makeWorkspaceKeyGrant(wsKey, publicIdentity(bob), "ws-1", alice);
    const obj = JSON.parse(text);
    expect(Object.keys(obj)).toEqual(["v", "s", "g", "k"]);
    expect([obj.v, obj.s.length, obj.g.length, obj.k.length]).toEqual([1, 108, 44, 88]);
    const opened = openWorkspaceKeyGrant(bob, text, "ws-1");
    expect(opened.wsKey).toEqual(wsKey);
    expect(opened.granterSignPub).toBe(toBase64(alice.sign.publicKey));
  });

  const forgeries: Array<[string, () => string, string, string?]> = [
    ["opened for another workspace", () => makeWorkspaceKeyGrant(wsKey, publicIdentity(bob), "ws-1", alice), "Workspace-key grant failed signature verification.", "ws-2"],
    [
      "with its sealed box swapped for another key's",
      () => {
        const obj = JSON.parse(makeWorkspaceKeyGrant(wsKey, publicIdentity(bob), "ws-1", alice));
        obj.s = toBase64(sealKey(bob.box.publicKey, newSymmetricKey()));
        return JSON.stringify(obj);
      },
      "Workspace-key grant failed signature verification.",
    ],
    [
      "with its granter key swapped",
      () => JSON.stringify({ ...JSON.parse(makeWorkspaceKeyGrant(wsKey, publicIdentity(bob), "ws-1", alice)), g: toBase64(bob.sign.publicKey) }),
      "Workspace-key grant failed signature verification.",
    ],
    ["that is not JSON", () => "not json", "Malformed workspace-key grant."],
    ["of version 2", () => JSON.stringify({ ...JSON.parse(makeWorkspaceKeyGrant(wsKey, publicIdentity(bob), "ws-1", alice)), v: 2 }), "Malformed workspace-key grant."],
    ["with an empty signature", () => JSON.stringify({ ...JSON.parse(makeWorkspaceKeyGrant(wsKey, publicIdentity(bob), "ws-1", alice)), k: "" }), "Malformed workspace-key grant."],
    ["without a sealed box", () => JSON.stringify({ v: 1, g: "AAAA", k: "AAAA" }), "Malformed workspace-key grant."],
    ["with a version in quotes", () => JSON.stringify({ ...JSON.parse(makeWorkspaceKeyGrant(wsKey, publicIdentity(bob), "ws-1", alice)), v: "1" }), "Malformed workspace-key grant."],
  ];

  it.each(forgeries)("refuses a grant %s", (_name, make, message, workspaceId = "ws-1") => {
    expect(() => openWorkspaceKeyGrant(bob, make(), workspaceId)).toThrow(message);
  });

  it("refuses a grant sealed to someone else with the library's error", () => {
    const text = makeWorkspaceKeyGrant(wsKey, publicIdentity(alice), "ws-1", alice);
    expect(() => openWorkspaceKeyGrant(bob, text, "ws-1")).toThrow();
  });

  it("signs the context bytes followed by the raw sealed bytes", () => {
    const obj = JSON.parse(makeWorkspaceKeyGrant(wsKey, publicIdentity(bob), "ws-9", alice));
    const manual = signDetached(alice.sign.privateKey, grantMessage(workspaceGrantContext("ws-9"), fromBase64(obj.s)));
    expect(toBase64(manual)).toBe(obj.k);
  });
});

describe("organisation-key grants (legacy)", () => {
  it("opens a bare sealed box as legacy, without a granter", () => {
    const orgKey = newSymmetricKey();
    const bare = toBase64(sealKey(bob.box.publicKey, orgKey));
    expect(openOrgKeyGrant(bob, bare, "org-1")).toEqual({ orgKey, granterSignPub: null, legacy: true });
  });

  it("opens a signed grant with its granter and refuses one for another organisation", () => {
    const orgKey = newSymmetricKey();
    const signed = makeOrgKeyGrant(orgKey, publicIdentity(bob), "org-1", alice);
    expect(openOrgKeyGrant(bob, signed, "org-1")).toEqual({ orgKey, granterSignPub: toBase64(alice.sign.publicKey), legacy: false });
    expect(() => openOrgKeyGrant(bob, signed, "org-2")).toThrow("Org-key grant failed signature verification.");
    expect(() => openOrgKeyGrant(bob, JSON.stringify({ v: 2 }), "org-1")).toThrow("Malformed org-key grant.");
  });

  it("does not take a workspace-key grant as an organisation grant of the same id", () => {
    const signed = makeWorkspaceKeyGrant(wsKey, publicIdentity(bob), "x", alice);
    expect(() => openOrgKeyGrant(bob, signed, "x")).toThrow("Org-key grant failed signature verification.");
  });

  it("binds a wrapped workspace key to its workspace", () => {
    const orgKey = newSymmetricKey();
    const wrapped = wrapWorkspaceKey(orgKey, wsKey, "ws-1");
    expect(unwrapWorkspaceKey(orgKey, wrapped, "ws-1")).toEqual(wsKey);
    expect(() => unwrapWorkspaceKey(orgKey, wrapped, "ws-2")).toThrow();
  });
});

describe("passphrase rule", () => {
  it.each([
    ["", false],
    ["1234567", false],
    ["12345678", true],
    ["abcdef\u{1F600}", true], // a surrogate pair counts as two units
    ["abcde\u{1F600}", false],
  ])("%j is accepted: %s", (pass, ok) => {
    expect(passphraseProblem(pass)).toBe(ok ? null : "Passphrase must be at least 8 characters.");
    if (ok) expect(() => assertPassphrase(pass)).not.toThrow();
    else expect(() => assertPassphrase(pass)).toThrow("Passphrase must be at least 8 characters.");
  });
});

describe("salt text", () => {
  it.each([
    ["i1:", "interactive"],
    ["", "moderate"],
  ])("a salt written with prefix %j means the %s limits", (prefix, limits) => {
    const salt = randomSalt();
    const parsed = parseKdfSalt(prefix + toBase64(salt));
    expect(parsed).toEqual({ salt, limits });
  });

  it("writes new salts with the interactive prefix", () => {
    expect(formatKdfSalt(new Uint8Array(16))).toBe("i1:AAAAAAAAAAAAAAAAAAAAAA==");
  });
});

describe("identity wraps", () => {
  it("opens under the derived key only", () => {
    const salt = randomSalt();
    const key = deriveKeyFromPassphrase("correct horse", salt);
    const wrapped = wrapIdentity(alice, key);
    expect(unwrapIdentity(wrapped, key)).toEqual(alice);
    expect(() => unwrapIdentity(wrapped, newSymmetricKey())).toThrow();
  });
});

describe("recovery key", () => {
  it.each([
    ["as shown", (t: string) => t],
    ["with a trailing line feed", (t: string) => t + "\n"],
    ["with spaces around it", (t: string) => "  " + t + " \t"],
  ])("is read %s", (_name, paste) => {
    const key = newSymmetricKey();
    expect(parseRecoveryKey(paste(toBase64(key)))).toEqual(key);
  });

  it.each([["not base64", "%%%"], ["too short", toBase64FromLen(16)]])("refuses a key that is %s", (_n, text) => {
    expect(() => parseRecoveryKey(text)).toThrow();
  });

  it("writes the key file", () => {
    expect(recoveryKeyFileText("KEY=")).toBe(
      "Tovrin encryption recovery key\n\nKEY=\n\nKeep this somewhere safe. It restores access to your encrypted files if you forget your passphrase. We cannot recover it for you.\n",
    );
  });
});

function toBase64FromLen(n: number): string {
  return Buffer.alloc(n, 1).toString("base64");
}
