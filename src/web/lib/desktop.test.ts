import { afterEach, describe, expect, it } from "vitest";
import * as desktop from "./desktop";
import { desktopFsModule } from "./desktop-module";
import { HOST_MISSING } from "./host";

type Call = { cmd: string; args: Record<string, unknown> | undefined };

function mockHost(answer: (cmd: string, args?: Record<string, unknown>) => unknown) {
  const calls: Call[] = [];
  (globalThis as Record<string, unknown>).__TQ_HOST__ = {
    invoke(cmd: string, args?: Record<string, unknown>) {
      calls.push({ cmd, args });
      try {
        return Promise.resolve(answer(cmd, args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen: () => () => {},
  };
  return calls;
}

afterEach(() => {
  delete (globalThis as Record<string, unknown>).__TQ_HOST__;
});

describe("desktop bridge commands", () => {
  const rows: {
    name: string;
    run: () => Promise<unknown>;
    cmd: string;
    args: Record<string, unknown>;
    hostAnswer: unknown;
    result: unknown;
  }[] = [
    { name: "fsRead", run: () => desktop.fsRead("/b", "a.txt"), cmd: "tq_fs_read", args: { base: "/b", path: "a.txt" }, hostAnswer: "hi", result: "hi" },
    { name: "fsWrite", run: () => desktop.fsWrite("/b", "d/a.txt", "x"), cmd: "tq_fs_write", args: { base: "/b", path: "d/a.txt", content: "x" }, hostAnswer: null, result: undefined },
    { name: "fsReadBytes", run: () => desktop.fsReadBytes("/b", "p.bin"), cmd: "tq_fs_read_bytes", args: { base: "/b", path: "p.bin" }, hostAnswer: "AAH/", result: new Uint8Array([0, 1, 255]) },
    { name: "fsWriteBytes", run: () => desktop.fsWriteBytes("/b", "p.bin", new Uint8Array([0, 1, 255])), cmd: "tq_fs_write_bytes", args: { base: "/b", path: "p.bin", contentB64: "AAH/" }, hostAnswer: null, result: undefined },
    { name: "fsWriteBytes empty", run: () => desktop.fsWriteBytes("/b", "e", new Uint8Array()), cmd: "tq_fs_write_bytes", args: { base: "/b", path: "e", contentB64: "" }, hostAnswer: null, result: undefined },
    { name: "fsDelete", run: () => desktop.fsDelete("/b", "a.txt"), cmd: "tq_fs_delete", args: { base: "/b", path: "a.txt" }, hostAnswer: null, result: undefined },
    { name: "fsList", run: () => desktop.fsList("/b"), cmd: "tq_fs_list", args: { base: "/b" }, hostAnswer: [{ path: "a.txt", size: 2 }], result: [{ path: "a.txt", size: 2 }] },
    { name: "registerApp", run: () => desktop.registerApp("notes", "/w", "notes", "1.2.0", "default-src 'self'"), cmd: "tq_register_app", args: { host: "notes", dir: "/w", app: "notes", version: "1.2.0", csp: "default-src 'self'" }, hostAnswer: null, result: undefined },
    { name: "registerApp csp null", run: () => desktop.registerApp("notes", "/w", "notes", "draft", null), cmd: "tq_register_app", args: { host: "notes", dir: "/w", app: "notes", version: "draft", csp: null }, hostAnswer: null, result: undefined },
  ];

  it.each(rows)("$name sends $cmd with its named arguments", async (row) => {
    const calls = mockHost(() => row.hostAnswer);
    await expect(row.run()).resolves.toEqual(row.result);
    expect(calls).toEqual([{ cmd: row.cmd, args: row.args }]);
    // The key must be present even when its value is null.
    expect(Object.keys(calls[0].args ?? {}).sort()).toEqual(Object.keys(row.args).sort());
  });

  it.each(rows)("$name rejects with the host's failure text unchanged", async (row) => {
    mockHost(() => {
      throw "path escapes workspace";
    });
    await expect(row.run()).rejects.toBe("path escapes workspace");
  });

  it("rejects every call when no host object is present", async () => {
    await expect(desktop.fsList("/b")).rejects.toBe(HOST_MISSING);
  });
});

describe("byte conversion", () => {
  function pattern(n: number): Uint8Array {
    const b = new Uint8Array(n);
    for (let i = 0; i < n; i++) b[i] = (i * 7919 + (i >> 8)) & 0xff;
    return b;
  }

  it.each([1, 2, 3, 32_767, 32_768, 32_769, 70_000, 200_001])(
    "%i bytes travel as standard padded base64 and come back identical",
    async (n) => {
      const files = new Map<string, string>();
      mockHost((cmd, args) => {
        if (cmd === "tq_fs_write_bytes") files.set(String(args?.path), String(args?.contentB64));
        if (cmd === "tq_fs_read_bytes") return files.get(String(args?.path));
        return null;
      });
      const bytes = pattern(n);
      await desktop.fsWriteBytes("/b", "f", bytes);
      expect(files.get("f")).toBe(Buffer.from(bytes).toString("base64"));
      const back = await desktop.fsReadBytes("/b", "f");
      expect(back).toBeInstanceOf(Uint8Array);
      expect(back.length).toBe(n);
      expect(Buffer.from(back).equals(Buffer.from(bytes))).toBe(true);
    },
  );
});

describe("window.tqFs module object", () => {
  it("is frozen, has no prototype, holds exactly the seven bridge functions and the Module tag", () => {
    const m = desktopFsModule() as unknown as Record<string | symbol, unknown>;
    expect(Object.getPrototypeOf(m)).toBeNull();
    expect(Object.isFrozen(m)).toBe(true);
    expect(m[Symbol.toStringTag]).toBe("Module");
    expect(Object.keys(m).sort()).toEqual(
      ["fsDelete", "fsList", "fsRead", "fsReadBytes", "fsWrite", "fsWriteBytes", "registerApp"],
    );
    for (const k of Object.keys(m)) expect(m[k]).toBe((desktop as Record<string, unknown>)[k]);
    expect(() => {
      "use strict";
      m.fsRead = () => "replaced";
    }).toThrow(TypeError);
  });

  it("has the same keys as the bridge module exports", () => {
    expect(Object.keys(desktopFsModule()).sort()).toEqual(Object.keys(desktop).sort());
  });
});
