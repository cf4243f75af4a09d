// Child processes of a test: started in their own process group, stopped by
// that group's id when the test ends, with their output kept for failures.
import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:net";

export function freePort() {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.unref();
    srv.on("error", rej);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

/** Polls `fn` until it returns a truthy value; throws `what` after `timeout` ms. */
export async function waitFor(fn, { timeout = 15_000, interval = 100, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message ?? last}` : ""}`);
}

export class Child {
  constructor(name, cmd, args, opts = {}) {
    this.name = name;
    this.output = "";
    this.stdout = "";
    this.exited = null;
    this.proc = spawn(cmd, args, { detached: true, stdio: opts.stdio ?? ["ignore", "pipe", "pipe"], env: opts.env, cwd: opts.cwd });
    const keep = (d) => {
      this.output += d.toString();
      if (this.output.length > 200_000) this.output = this.output.slice(-100_000);
    };
    this.proc.stdout?.on("data", (d) => {
      if (this.stdout.length < 1_000_000) this.stdout += d.toString();
      keep(d);
    });
    this.proc.stderr?.on("data", keep);
    this.done = new Promise((res) => {
      this.proc.on("exit", (code, signal) => {
        this.exited = { code, signal };
        res(this.exited);
      });
      this.proc.on("error", (e) => {
        this.output += `\n[spawn error] ${e.message}`;
        this.exited = { code: -1, signal: null };
        res(this.exited);
      });
    });
  }

  get pid() {
    return this.proc.pid;
  }

  /** Other processes of the child's group (its descendants that stayed in it). */
  groupOthers() {
    const pgid = this.proc.pid;
    const others = [];
    for (const name of readdirSync("/proc")) {
      if (!/^\d+$/.test(name) || Number(name) === pgid) continue;
      try {
        // The command may hold spaces and parentheses: the fields after it are what count.
        const stat = readFileSync(`/proc/${name}/stat`, "utf8");
        const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        if (Number(fields[2]) === pgid && fields[0] !== "Z") others.push(Number(name));
      } catch {
        // Gone while being read.
      }
    }
    return others;
  }

  /**
   * Stops the child's whole process group: TERM, then KILL after a grace period.
   * `settle` ms first lets the rest of the group end on its own: a program
   * told to quit (a session ended) still writes what it holds, and its storage
   * process must not be killed in the middle of that.
   */
  async stop(grace = 3000, settle = 0) {
    if (this.exited || !this.proc.pid) return;
    const until = Date.now() + settle;
    while (Date.now() < until && this.groupOthers().length > 0) await sleep(100);
    try {
      process.kill(-this.proc.pid, "SIGTERM");
    } catch {
      return;
    }
    const t = setTimeout(() => {
      try {
        process.kill(-this.proc.pid, "SIGKILL");
      } catch {}
    }, grace);
    await this.done;
    clearTimeout(t);
  }
}
