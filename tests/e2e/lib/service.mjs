// Starts the project's own service (service/) for a test on a free loopback
// port with a fresh data folder. Later end-to-end tests sign in against it.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Child, freePort, waitFor } from "./proc.mjs";
import { NODE, REPO } from "./paths.mjs";

export const SERVICE_ENTRY = join(REPO, "service", "src", "main.ts");

/**
 * @param {{dataDir?: string, port?: number, env?: object, args?: string[]}} opts
 * @returns {Promise<{url: string, port: number, dataDir: string, child: Child, run: Function, stop: Function}>}
 */
export async function startService(opts = {}) {
  const dataDir = opts.dataDir ?? mkdtempSync(join(tmpdir(), "tq-e2e-service-"));
  const port = opts.port ?? (await freePort());
  const env = { ...process.env, ...opts.env };
  const child = new Child("service", NODE, [SERVICE_ENTRY, "--data", dataDir, "--port", String(port), ...(opts.args ?? [])], {
    env,
    cwd: REPO,
  });
  const url = `http://localhost:${port}`;
  await waitFor(async () => {
    if (child.exited) throw new Error(`service exited:\n${child.output}`);
    await fetch(`http://127.0.0.1:${port}/`);
    return true;
  }, { timeout: 20_000, what: "the service to answer" });
  // Operator commands (create-user, disable-sync) against the same data folder.
  const run = async (command, args = []) => {
    const c = new Child(`service ${command}`, NODE, [SERVICE_ENTRY, command, "--data", dataDir, ...args], { env, cwd: REPO });
    const { code } = await c.done;
    if (code !== 0) throw new Error(`service ${command} failed (${code}):\n${c.output}`);
    return c.stdout.trim();
  };
  return { url, port, dataDir, child, run, stop: () => child.stop() };
}
