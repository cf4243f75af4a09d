// @vitest-environment jsdom
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { UpdaterProvider, useUpdater, type UpdaterState } from "./updater";
import { PROGRESS_EVENT } from "./plugins/updater";

(globalThis as Record<string, unknown>).IS_REACT_ACT_ENVIRONMENT = true;

type Handler = (cmd: string, args: Record<string, unknown> | undefined, emit: (p: unknown) => void) => unknown;

let calls: { cmd: string; args?: Record<string, unknown> }[] = [];

function mockHost(handler: Handler) {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const emit = (p: unknown) => listeners.get(PROGRESS_EVENT)?.forEach((cb) => cb(p));
  (globalThis as Record<string, unknown>).__TQ_HOST__ = {
    async invoke(cmd: string, args?: Record<string, unknown>) {
      calls.push({ cmd, args });
      return handler(cmd, args, emit);
    },
    listen(event: string, cb: (p: unknown) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(cb);
      return () => listeners.get(event)!.delete(cb);
    },
  };
  return listeners;
}

let root: Root | null = null;
let container: HTMLElement | null = null;
let seen: UpdaterState | null = null;

function Probe() {
  seen = useUpdater();
  return null;
}

async function mount() {
  container = document.createElement("div");
  root = createRoot(container);
  await act(async () => {
    root!.render(createElement(UpdaterProvider, null, createElement(Probe)));
  });
  // Let the lazily loaded plugin part and the check settle.
  for (let i = 0; i < 5; i++) await act(async () => {});
}

async function settle(p: () => Promise<unknown>) {
  await act(async () => {
    await p();
  });
}

beforeEach(() => {
  calls = [];
  seen = null;
});

afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  delete (globalThis as Record<string, unknown>).__TQ_HOST__;
});

const found = { rid: 7, version: "1.2.0", date: "2026-01-02T00:00:00Z", body: "notes", currentVersion: "1.1.7" };

describe("updater check at start-up", () => {
  it.each([
    { name: "no update", answer: () => null, status: "idle", error: null },
    {
      name: "plugin fails with a bare text",
      answer: () => {
        throw "connect: refused";
      },
      status: "error",
      error: "Failed to check for updates",
    },
    {
      name: "failure with a message",
      answer: () => {
        throw new Error("update service unreachable");
      },
      status: "error",
      error: "update service unreachable",
    },
  ])("$name", async ({ answer, status, error }) => {
    mockHost((cmd) => (cmd === "plugin:updater|check" ? answer() : null));
    await mount();
    expect(calls.filter((c) => c.cmd === "plugin:updater|check")).toHaveLength(1);
    expect(seen?.status).toBe(status);
    expect(seen?.error).toBe(error);
    expect(seen?.info).toBeNull();
    expect(seen?.progress).toBe(0);
  });

  it("publishes the found update and keeps info when a later check finds none", async () => {
    let next: unknown = found;
    mockHost((cmd) => (cmd === "plugin:updater|check" ? next : null));
    await mount();
    expect(seen?.status).toBe("available");
    expect(seen?.info).toEqual({ version: "1.2.0", date: "2026-01-02T00:00:00Z", body: "notes" });
    next = null;
    await settle(() => seen!.checkForUpdate());
    expect(seen?.status).toBe("idle");
    expect(seen?.info?.version).toBe("1.2.0");
  });

  it("clears an earlier error when checking again", async () => {
    let fail = true;
    mockHost((cmd) => {
      if (cmd === "plugin:updater|check" && fail) throw "down";
      return null;
    });
    await mount();
    expect(seen?.error).toBe("Failed to check for updates");
    fail = false;
    await settle(() => seen!.checkForUpdate());
    expect(seen?.status).toBe("idle");
    expect(seen?.error).toBeNull();
  });
});

describe("downloadAndInstall", () => {
  it("does nothing without a found update", async () => {
    mockHost(() => null);
    await mount();
    await settle(() => seen!.downloadAndInstall());
    expect(seen?.status).toBe("idle");
    expect(calls.map((c) => c.cmd)).toEqual(["plugin:updater|check"]);
  });

  it("sums progress of this download only and ends ready without a Finished event", async () => {
    const listeners = mockHost((cmd, args, emit) => {
      if (cmd === "plugin:updater|check") return found;
      if (cmd === "plugin:updater|download_and_install") {
        expect(args).toEqual({ rid: 7 });
        emit({ rid: 7, event: "Started", contentLength: 100 });
        emit({ rid: 7, event: "Progress", chunkLength: 30 });
        emit({ rid: 8, event: "Progress", chunkLength: 1000 });
        emit({ rid: 7, event: "Progress" });
        emit({ rid: 7, event: "Progress", chunkLength: 20 });
        return null;
      }
      return null;
    });
    await mount();
    await settle(() => seen!.downloadAndInstall());
    expect(seen?.progress).toBe(50);
    expect(seen?.status).toBe("ready");
    expect(listeners.get(PROGRESS_EVENT)?.size ?? 0).toBe(0);
  });

  it.each([
    { name: "bare text", fail: () => "disk full", error: "Update failed" },
    { name: "message", fail: () => new Error("signature mismatch"), error: "signature mismatch" },
  ])("a failure ($name) becomes status error", async ({ fail, error }) => {
    mockHost((cmd) => {
      if (cmd === "plugin:updater|check") return found;
      if (cmd === "plugin:updater|download_and_install") throw fail();
      return null;
    });
    await mount();
    await settle(() => seen!.downloadAndInstall());
    expect(seen?.status).toBe("error");
    expect(seen?.error).toBe(error);
  });
});

describe("relaunch", () => {
  it("asks the process plugin to restart and lets a failure reach the caller", async () => {
    mockHost((cmd) => {
      if (cmd === "plugin:process|restart") throw "exec failed";
      return null;
    });
    await mount();
    let caught: unknown = null;
    await act(async () => {
      await seen!.relaunch().catch((e) => {
        caught = e;
      });
    });
    expect(calls.map((c) => c.cmd)).toContain("plugin:process|restart");
    expect(caught).toBe("exec failed");
  });
});

describe("useUpdater", () => {
  it("is null outside the provider", async () => {
    mockHost(() => null);
    container = document.createElement("div");
    root = createRoot(container);
    await act(async () => root!.render(createElement(Probe)));
    expect(seen).toBeNull();
    expect(calls).toHaveLength(0);
  });
});
