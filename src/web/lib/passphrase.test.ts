// Each derivation is a real Argon2id hash with the fixed limits (about 0.3 s
// interactive, more for moderate), so the cases below share their work where
// they can.

import { beforeAll, describe, expect, it, vi } from "vitest";
import { type Identity, deriveKeyFromPassphrase, generateIdentity, initCrypto, randomSalt, toBase64 } from "../../shared/crypto";
import { wrapIdentity } from "../../shared/e2ee-keys";
import {
  type IdentityRecord,
  type IdentityService,
  type PassphraseDeps,
  changeIdentityPassphrase,
  createIdentity,
  envelopeOf,
  fetchIdentityRecord,
  recoverWithRecoveryKey,
  regenerateRecoveryKey,
  startAutoLock,
  autoLockDelayMs,
  MAX_TIMER_DELAY_MS,
  unlockWithPassphrase,
} from "./passphrase";

beforeAll(initCrypto);

class ConflictError extends Error {
  status = 409;
  constructor() {
    super('409: {"error":"identity changed"}');
  }
}

/** A service that stores one record and applies the compare-and-set on the box key. */
function fakeService() {
  let record: IdentityRecord | null = null;
  const writes: Array<IdentityRecord & { expectedBoxPublicKey: string | null }> = [];
  const api: IdentityService = {
    getMyIdentity: async () => ({ identity: record }),
    setupIdentity: async (body) => {
      if ((record?.boxPublicKey ?? null) !== body.expectedBoxPublicKey) throw new ConflictError();
      writes.push(body);
      const { expectedBoxPublicKey: _e, ...rest } = body;
      record = rest;
      return {};
    },
  };
  const saved = new Map<string, Identity>();
  const deps: PassphraseDeps = { api, saveIdentity: async (u, id) => void saved.set(u, id) };
  return { deps, saved, writes, record: () => record, setRecord: (r: IdentityRecord) => (record = r) };
}

const PASS = "correct horse battery";

describe("passphrase rule before any derivation", () => {
  const short = "1234567";
  it.each([
    ["creating", (d: PassphraseDeps) => createIdentity("u", short, null, d)],
    ["recovering", (d: PassphraseDeps) => recoverWithRecoveryKey("u", { wrappedSecret: "x", kdfSalt: "x", recoveryWrappedSecret: "x", boxPublicKey: "x" }, "garbage", short, d)],
    ["changing, even with a wrong current passphrase", (d: PassphraseDeps) => changeIdentityPassphrase("u", { wrappedSecret: "x", kdfSalt: "i1:AAAA", recoveryWrappedSecret: null, boxPublicKey: "x" }, "wrong", short, d)],
  ])("refuses 7 characters when %s", async (_name, run) => {
    const svc = fakeService();
    await expect(run(svc.deps)).rejects.toThrow("Passphrase must be at least 8 characters.");
    expect(svc.writes).toEqual([]);
    expect(svc.saved.size).toBe(0);
  });
});

describe("identity lifecycle", () => {
  it("creates, unlocks, refuses a wrong passphrase, recovers, changes and regenerates", async () => {
    const svc = fakeService();
    const created = await createIdentity("u", PASS, null, svc.deps);
    expect(created.recoveryKey).toHaveLength(44);
    expect(created.envelope.kdfSalt.startsWith("i1:")).toBe(true);
    expect(svc.record()?.boxPublicKey).toBe(toBase64(created.identity.box.publicKey));
    expect(svc.saved.get("u")).toEqual(created.identity);
    const envelope = envelopeOf((await fetchIdentityRecord(svc.deps))!);
    expect(envelope).toEqual(created.envelope);

    // A second device unlocks with the passphrase; the service is not written.
    const other = fakeService();
    other.setRecord(svc.record()!);
    expect(await unlockWithPassphrase("u", envelope, PASS, other.deps)).toEqual(created.identity);
    await expect(unlockWithPassphrase("u", envelope, PASS + "!", other.deps)).rejects.toThrow("Wrong passphrase.");
    expect(other.writes).toEqual([]);

    // Recovery with a pasted key sets a new passphrase and keeps the same recovery wrap.
    const recovered = await recoverWithRecoveryKey("u", envelope, created.recoveryKey + "\n", "a new passphrase", svc.deps);
    expect(recovered.identity).toEqual(created.identity);
    expect(recovered.envelope.recoveryWrappedSecret).toBe(envelope.recoveryWrappedSecret);
    expect(recovered.envelope.kdfSalt).not.toBe(envelope.kdfSalt);
    expect(await unlockWithPassphrase("u", recovered.envelope, "a new passphrase", svc.deps)).toEqual(created.identity);
    await expect(recoverWithRecoveryKey("u", envelope, toBase64(new Uint8Array(32)), "another one", svc.deps)).rejects.toThrow("Invalid recovery key.");

    // Changing needs the current passphrase.
    await expect(changeIdentityPassphrase("u", recovered.envelope, "not it at all", "third passphrase", svc.deps)).rejects.toThrow(
      "Current passphrase is incorrect.",
    );

    // A regenerated recovery key replaces the old one; the passphrase still unlocks.
    const regen = await regenerateRecoveryKey("u", recovered.envelope, "a new passphrase", svc.deps);
    expect(regen.envelope.wrappedSecret).toBe(recovered.envelope.wrappedSecret);
    await expect(recoverWithRecoveryKey("u", regen.envelope, created.recoveryKey, "yet another one", svc.deps)).rejects.toThrow(
      "Invalid recovery key.",
    );
    const again = await recoverWithRecoveryKey("u", regen.envelope, "  " + regen.recoveryKey, "yet another one", svc.deps);
    expect(again.identity).toEqual(created.identity);
    expect(svc.writes.every((w) => w.kdfSalt.startsWith("i1:"))).toBe(true);
  });

  it("moves a record with a bare salt (moderate limits) to the interactive limits on a change", async () => {
    const svc = fakeService();
    const identity = generateIdentity();
    const salt = randomSalt();
    const old: IdentityRecord = {
      boxPublicKey: toBase64(identity.box.publicKey),
      signPublicKey: toBase64(identity.sign.publicKey),
      wrappedSecret: wrapIdentity(identity, deriveKeyFromPassphrase("short7!", salt, "moderate")),
      kdfSalt: toBase64(salt),
      recoveryWrappedSecret: "kept-as-is",
    };
    svc.setRecord(old);
    // An old passphrase of 7 characters still unlocks: the rule applies only when one is set.
    expect(await unlockWithPassphrase("u", envelopeOf(old), "short7!", svc.deps)).toEqual(identity);
    const next = await changeIdentityPassphrase("u", envelopeOf(old), "short7!", "long enough now", svc.deps);
    expect(next.kdfSalt.startsWith("i1:")).toBe(true);
    expect(next.recoveryWrappedSecret).toBe("kept-as-is");
    expect(svc.record()?.kdfSalt).toBe(next.kdfSalt);
  });

  it("saves nothing on this device when the service refuses a stale expected key", async () => {
    const svc = fakeService();
    await createIdentity("u", PASS, null, svc.deps);
    const before = svc.record();
    svc.saved.clear();
    await expect(createIdentity("u", PASS, null, svc.deps)).rejects.toMatchObject({ status: 409 });
    expect(svc.saved.size).toBe(0);
    expect(svc.record()).toBe(before);
  });

  it("answers the missing-record and missing-recovery-wrap cases with their sentences", async () => {
    const svc = fakeService();
    await expect(fetchIdentityRecord(svc.deps)).rejects.toThrow("No encryption identity is set up.");
    await expect(
      recoverWithRecoveryKey("u", { wrappedSecret: "x", kdfSalt: "x", recoveryWrappedSecret: null, boxPublicKey: "x" }, "k", "long enough", svc.deps),
    ).rejects.toThrow("No recovery key is set for this account.");
  });
});

describe("auto-lock timer", () => {
  it.each([
    ["never for 0", 0, [], false],
    ["never for a negative value", -5, [], false],
    ["after the minutes without activity", 15, [], true],
    ["later when activity restarts it", 15, [14], false],
    ["not at once for minutes beyond the timer's range", 1e9, [], false],
  ])("locks %s", (_name, minutes, activityAtMinutes, locked) => {
    vi.useFakeTimers();
    try {
      const target = new EventTarget();
      let calls = 0;
      const stop = startAutoLock(minutes, () => calls++, target);
      let at = 0;
      for (const m of activityAtMinutes) {
        vi.advanceTimersByTime((m - at) * 60_000);
        at = m;
        target.dispatchEvent(new Event("keydown"));
      }
      vi.advanceTimersByTime((15 - at) * 60_000);
      expect(calls).toBe(locked ? 1 : 0);
      stop();
      vi.advanceTimersByTime(60 * 60_000);
      expect(calls).toBe(locked ? 1 : 0);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    [0, 0],
    [-1, 0],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
    // The settings read a stored "15" as fifteen minutes; the lock keeps to what they show.
    ["15", 900_000],
    [0.5, 30_000],
    [15, 900_000],
    [35_791, 35_791 * 60_000],
    [35_792, MAX_TIMER_DELAY_MS],
    [1e9, MAX_TIMER_DELAY_MS],
    [Number.MAX_VALUE, MAX_TIMER_DELAY_MS],
  ])("waits %s minutes as %s ms, never beyond the timer's range", (minutes, ms) => {
    expect(autoLockDelayMs(minutes)).toBe(ms);
  });

  it("locks after the longest delay when the minutes are beyond the timer's range", () => {
    vi.useFakeTimers();
    try {
      let calls = 0;
      const stop = startAutoLock(1e9, () => calls++, new EventTarget());
      vi.advanceTimersByTime(MAX_TIMER_DELAY_MS - 1);
      expect(calls).toBe(0);
      vi.advanceTimersByTime(1);
      expect(calls).toBe(1);
      stop();
    } finally {
      vi.useRealTimers();
    }
  });

  it("removes its listeners when stopped", () => {
    vi.useFakeTimers();
    try {
      const target = new EventTarget();
      let calls = 0;
      const stop = startAutoLock(1, () => calls++, target);
      stop();
      target.dispatchEvent(new Event("pointerdown"));
      vi.advanceTimersByTime(10 * 60_000);
      expect(calls).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });
});
