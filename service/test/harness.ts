// Starts the service in-process on a free loopback port with a fresh data
// folder and cheap password hashing, and gives tests a small REST client.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startServer, type Config, type Module, type Running } from "../src/server.ts";
import { createSession, createUser } from "../src/users.ts";

export interface Harness {
  running: Running;
  url: string;
  dataDir: string;
  /** Creates an account and a session directly in the store; returns its bearer token. */
  user: (email: string, opts?: { name?: string; password?: string; verified?: boolean }) => Promise<{ id: string; token: string }>;
  call: (token: string | null, method: string, path: string, body?: unknown) => Promise<{ status: number; json: any; text: string }>;
  close: () => Promise<void>;
}

export const FAST_ARGON2 = { opsLimit: 1, memLimit: 8192 };

/** `options` adds to (or replaces) the test configuration, e.g. a mail server or `registration`; `modules` replaces the service's. */
export async function startHarness(options: Partial<Config> = {}, modules?: Module[]): Promise<Harness> {
  const dataDir = options.dataDir ?? mkdtempSync(join(tmpdir(), "tq-service-test-"));
  const running = await startServer({ port: 0, host: "127.0.0.1", argon2: FAST_ARGON2, ...options, dataDir }, modules);
  const url = running.url;
  return {
    running,
    url,
    dataDir,
    async user(email, opts = {}) {
      const u = await createUser(
        running.app.db,
        { email, password: opts.password ?? "correct horse", name: opts.name ?? email.split("@")[0], emailVerified: opts.verified ?? true },
        FAST_ARGON2,
      );
      const s = createSession(running.app.db, u.id, "test");
      return { id: u.id, token: s.token };
    },
    async call(token, method, path, body) {
      const headers: Record<string, string> = {};
      if (token) headers.authorization = `Bearer ${token}`;
      let payload: string | undefined;
      if (body !== undefined) {
        headers["content-type"] = "application/json";
        payload = typeof body === "string" ? body : JSON.stringify(body);
      }
      const r = await fetch(url + path, { method, headers, body: payload, redirect: "manual" });
      const text = await r.text();
      let json: any = null;
      try {
        json = JSON.parse(text);
      } catch {
        json = null;
      }
      return { status: r.status, json, text };
    },
    async close() {
      await running.close();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
