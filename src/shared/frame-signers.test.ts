import { describe, expect, it } from "vitest";
import { FormerBounds, currentSignKeys, formerSignKeys } from "./frame-signers";
import { signerAdmitted } from "./e2ee-protocol";

const roster = {
  participants: [
    { userId: "ada", signPublicKey: "A", via: "member" },
    { userId: "bo", signPublicKey: "B", via: "former" },
    { userId: "cy", signPublicKey: "C", via: "former" },
    { userId: "cy2", signPublicKey: "C", via: "member" },
    { userId: "dee", via: "member" },
    "not a participant",
  ],
};

describe("who may sign new frames", () => {
  it("splits the roster into current and former keys; a key listed as current anywhere is current", () => {
    expect([...currentSignKeys(roster)].sort()).toEqual(["A", "C"]);
    expect([...formerSignKeys(roster)]).toEqual(["B"]);
    expect([...currentSignKeys(null)]).toEqual([]);
    expect([...currentSignKeys({ participants: "nope" })]).toEqual([]);
  });
});

describe("former participants' frames", () => {
  function trust(answer: (user: string, wire: string) => Promise<unknown>) {
    const asked: string[] = [];
    const bounds = new FormerBounds((user, wire) => {
      asked.push(`${user} ${wire}`);
      return answer(user, wire);
    });
    bounds.learn(roster);
    const auth = { trustedSignKeys: currentSignKeys(roster), formerBoundary: (s: string, w: string) => bounds.boundary(s, w) };
    return { bounds, asked, auth };
  }

  it.each([
    ["a current participant", "A", 99, true],
    ["a former one, before the bound", "B", 4, true],
    ["a former one, at the bound", "B", 5, true],
    ["a former one, past the bound", "B", 6, false],
    ["someone never on the roster", "X", 1, false],
  ])("%s: seq %s is %s", async (_name, signer, seq, admitted) => {
    const t = trust(async () => ({ seq: 5 }));
    expect(await signerAdmitted(t.auth, signer, { fileId: "doc", seq })).toBe(admitted);
  });

  it.each([
    ["a failed answer", () => Promise.reject(new Error("503"))],
    ["an answer without a number", async () => ({ seq: "7" })],
    ["a negative bound", async () => ({ seq: -1 })],
  ])("refuses a former participant's frame on %s", async (_name, answer) => {
    const t = trust(answer);
    expect(await signerAdmitted(t.auth, "B", { fileId: "doc", seq: 1 })).toBe(false);
  });

  it("asks once per person and document, asks again after a failure, and forgets who joined again", async () => {
    let fail = true;
    const t = trust(async () => {
      if (fail) throw new Error("offline");
      return { seq: 3 };
    });
    await expect(t.bounds.boundary("B", "doc")).rejects.toThrow("offline");
    fail = false;
    expect(await t.bounds.boundary("B", "doc")).toBe(3);
    expect(await t.bounds.boundary("B", "doc")).toBe(3);
    expect(await t.bounds.boundary("B", "other")).toBe(3);
    expect(t.asked).toEqual(["bo doc", "bo doc", "bo other"]);
    expect(t.bounds.boundary("A", "doc")).toBeNull();
    t.bounds.learn({ participants: [{ userId: "bo", signPublicKey: "B", via: "member" }] });
    expect(t.bounds.boundary("B", "doc")).toBeNull();
  });

  it("learns that a signer left from the roster refresh an unknown signer triggers", async () => {
    const bounds = new FormerBounds(async () => ({ seq: 2 }));
    const auth = {
      trustedSignKeys: new Set(["A"]),
      refreshTrustedKeys: async () => {
        bounds.learn(roster);
        return currentSignKeys(roster);
      },
      formerBoundary: (s: string, w: string) => bounds.boundary(s, w),
    };
    expect(await signerAdmitted(auth, "B", { fileId: "doc", seq: 2 })).toBe(true);
    expect(await signerAdmitted(auth, "B", { fileId: "doc", seq: 3 })).toBe(false);
  });
});
