// @vitest-environment jsdom
import { act, createElement } from "react";
import { type Root, createRoot } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { type Identity, generateIdentity, initCrypto } from "../../shared/crypto";
import type { Roster } from "../../shared/e2ee-client";
import { type FrameAuth, type FrameAuthDeps, useFrameAuth } from "./trust";

(globalThis as Record<string, unknown>).IS_REACT_ACT_ENVIRONMENT = true;

let me: Identity;
let root: Root | null = null;

beforeAll(async () => {
  await initCrypto();
  me = generateIdentity();
});

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  localStorage.clear();
});

interface Seen {
  frameAuth: FrameAuth | null;
  refresh: () => Promise<ReadonlySet<string>>;
}

async function mount(props: { ws: string | null; keyBytes: Uint8Array | null; user: string | null }, deps: FrameAuthDeps) {
  const seen: Seen[] = [];
  function Probe(p: typeof props) {
    const { frameAuth, refreshTrustedKeys } = useFrameAuth(p.ws, p.keyBytes, p.user, deps);
    seen.push({ frameAuth, refresh: refreshTrustedKeys });
    return null;
  }
  root = createRoot(document.createElement("div"));
  await act(async () => root!.render(createElement(Probe, props)));
  for (let i = 0; i < 3; i++) await act(async () => {});
  return {
    seen,
    rerender: async (next: typeof props) => {
      await act(async () => root!.render(createElement(Probe, next)));
      for (let i = 0; i < 3; i++) await act(async () => {});
    },
  };
}

const roster = (...keys: string[]): Roster => ({ participants: keys.map((k, i) => ({ userId: "u" + i, signPublicKey: k })), autoGrant: true });

describe("useFrameAuth", () => {
  it("publishes the roster's keys with this person as author, keeps one refresh function, and clears without a key", async () => {
    let current = roster("a");
    const deps: FrameAuthDeps = { api: { listWorkspaceKeys: async () => current }, loadIdentity: async () => me };
    const key = new Uint8Array(32);
    const view = await mount({ ws: "w", keyBytes: key, user: "me" }, deps);
    const last = () => view.seen.at(-1)!;
    expect(last().frameAuth?.author).toBe(me);
    expect([...last().frameAuth!.trusted]).toEqual(["a"]);

    current = roster("a", "b");
    await act(async () => {
      await last().refresh();
    });
    expect([...last().frameAuth!.trusted].sort()).toEqual(["a", "b"]);
    expect(new Set(view.seen.map((s) => s.refresh)).size).toBe(1);

    await view.rerender({ ws: "w", keyBytes: null, user: "me" });
    expect(last().frameAuth).toBeNull();
  });
});
