// Waiting for a service started as a child process: it prints
// "listening on <url>" once it accepts connections.
import type { ChildProcess } from "node:child_process";

/**
 * Resolves with the address the child prints once it listens; rejects if it
 * exits first, with what it printed. Its standard error is part of that
 * message unless `stderr` is false.
 */
export function listeningUrl(child: ChildProcess, { exited = "service exited", stderr = true }: { exited?: string; stderr?: boolean } = {}): Promise<string> {
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout!.on("data", (d: Buffer) => {
      out += d.toString();
      const m = /listening on (http:\/\/\S+)/.exec(out);
      if (m) resolve(m[1]);
    });
    if (stderr) child.stderr?.on("data", (d: Buffer) => (out += d.toString()));
    child.on("exit", (code) => reject(new Error(`${exited} (${code}): ${out}`)));
  });
}
