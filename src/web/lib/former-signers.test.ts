// A member who was removed keeps the workspace key and his identity; a
// service that relays what he signs afterwards must not change anyone's
// copy, while the history still shows what he wrote as a member.

import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { generateIdentity, newSymmetricKey, sodiumReady, toBase64, type Identity } from '../../shared/crypto.ts';
import type { Roster } from '../../shared/e2ee-client.ts';
import { openStoredFrame } from '../../shared/e2ee-protocol.ts';
import { fakeRelay } from '../diagnostics/fake-relay.ts';
import { FrameAuthRunner, type FrameAuth } from './trust.ts';
import { installMemoryStorage } from './test-storage.ts';
import { makeWorkspaceFiles } from './workspace-files.ts';
import { RELEASE_IDLE_MS, TRUST_REFRESH_MS, WorkspaceSync, type SocketFactory } from './workspace-sync.ts';
import { deviceStore } from './sync/test-device-store.ts';

let KEY: Uint8Array;
let ADA: Identity;
let CY: Identity;
let BO: Identity;

beforeAll(async () => {
  await sodiumReady();
  KEY = newSymmetricKey();
  ADA = generateIdentity();
  CY = generateIdentity();
  BO = generateIdentity();
});

beforeEach(() => {
  installMemoryStorage();
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'] });
});
afterEach(() => vi.useRealTimers());

const pub = (id: Identity) => toBase64(id.sign.publicKey);

function roster(boVia: 'member' | 'former'): Roster {
  return {
    participants: [
      { userId: 'ada', signPublicKey: pub(ADA), via: 'member' },
      { userId: 'cy', signPublicKey: pub(CY), via: 'member' },
      { userId: 'bo', signPublicKey: pub(BO), via: boVia },
    ],
    autoGrant: false,
  };
}

/** Where each stream stood when Bo left, as the service records it. */
let boundaries = new Map<string, number>();

/** A device whose trusted signers come from the frame authentication over the roster the service answers. */
async function device(relay: ReturnType<typeof fakeRelay>, author: Identity, answer: () => Roster | Promise<Roster>) {
  let auth: FrameAuth | null = null;
  const runner = new FrameAuthRunner(
    {
      api: {
        listWorkspaceKeys: async () => answer(),
        formerBoundary: async (_ws, user, wireId) => ({ seq: user === 'bo' ? boundaries.get(wireId) ?? 0 : 0 }),
      },
      loadIdentity: async () => author,
    },
    (a) => (auth = a),
  );
  await runner.update('w', KEY, author === ADA ? 'ada' : author === CY ? 'cy' : 'bo');
  const sync = new WorkspaceSync({
    workspaceId: 'w',
    wsUrl: 'ws://svc/sync/w?token=t',
    encryption: {
      key: KEY,
      author,
      trustedSignKeys: (auth as FrameAuth | null)?.trusted ?? null,
      refreshTrustedKeys: () => runner.refresh(),
      formerBoundary: (signer, wireId) => runner.formerBoundary(signer, wireId),
    },
    persistence: deviceStore(),
    pageEvents: null,
    createSocket: relay.createSocket as SocketFactory,
    log: () => {},
  });
  sync.start();
  return { sync, files: makeWorkspaceFiles(sync, 'w', KEY, { deleteRemote: async () => {} }), runner };
}

const settle = () => vi.advanceTimersByTimeAsync(RELEASE_IDLE_MS + 500);

/** Runs a file operation while the timers it waits on go by. */
async function run<T>(op: Promise<T>): Promise<T> {
  await settle();
  return op;
}

describe('frames signed by a former participant', () => {
  beforeEach(() => {
    boundaries = new Map();
  });

  it.each([
    ['a device opened again after the removal', 'reopen'],
    ['a device open through the removal, five minutes on', 'stays-open'],
    ['a device cut off during the removal, once it connects again', 'reconnects'],
    ['a device that connects again while a roster answer from before the break is on its way', 'reconnects-late-roster'],
  ] as const)('change no copy, and the copies stay alike: %s', async (_name, how) => {
    let boVia: 'member' | 'former' = 'member';
    const relay = fakeRelay();
    const bo = await device(relay, BO, () => roster(boVia));
    // Ada's roster answers can be slow: each says who belonged when it was asked.
    let adaLate = false;
    const ada = await device(relay, ADA, () => {
      const answer = roster(boVia);
      return adaLate ? new Promise<Roster>((resolve) => setTimeout(() => resolve(answer), 2_000)) : answer;
    });
    await settle();
    await run(ada.files.writeFile('plan.md', 'v1 by ada'));
    await run(ada.files.writeFile('keep.md', 'kept'));
    await settle();
    // Bo writes while he is a member: this counts.
    await run(bo.files.writeFile('plan.md', 'v1 by ada, bo was here'));
    await settle();
    expect(await run(ada.files.readFile('plan.md'))).toBe('v1 by ada, bo was here');

    if (how === 'reconnects-late-roster') {
      // The socket Ada's device opens before the removal asks the roster; the answer is still on its way when the break comes.
      adaLate = true;
      ada.sync.forceReconnect();
      await vi.advanceTimersByTimeAsync(600);
    }
    boVia = 'former';
    boundaries = new Map([...relay.frames].map(([wireId, list]) => [wireId, list.length]));
    const cy = await device(relay, CY, () => roster(boVia));
    // Ada's device loaded who may sign while Bo belonged.
    if (how === 'reopen') {
      await ada.runner.update('w', KEY, 'ada');
      ada.sync.setTrust(ada.runner.current!.trusted);
    } else if (how === 'stays-open') {
      await vi.advanceTimersByTimeAsync(TRUST_REFRESH_MS);
    } else {
      ada.sync.forceReconnect();
    }
    await settle();

    // After the removal Bo's device (with the key it kept) edits and deletes;
    // the service stores and relays it.
    await run(bo.files.writeFile('plan.md', 'hijacked by bo'));
    await run(bo.files.deleteFile('keep.md'));
    await settle();

    // Both copies, the fresh device's too, hold what Bo wrote as a member and
    // nothing he signed after.
    for (const d of [ada, cy]) {
      expect(d.sync.getFilePaths().sort()).toEqual(['keep.md', 'plan.md']);
      expect(await run(d.files.readFile('keep.md'))).toBe('kept');
      expect(await run(d.files.readFile('plan.md'))).toBe('v1 by ada, bo was here');
      expect(d.sync.getState().missingChanges).toBe(false);
    }

    // The history still verifies and names what Bo signed.
    const signers = new Set<string>();
    for (const [wireId, list] of relay.frames) for (const f of list) signers.add(openStoredFrame(KEY, wireId, f.kind, f.data).signerPub!);
    expect(signers.has(pub(BO))).toBe(true);
    for (const d of [bo, ada, cy]) d.sync.stop();
  });
});
