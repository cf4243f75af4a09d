// One person signed in on the real program against a fresh service: the
// service and the account, the fake system browser, the first walk to a
// workspace "Notes", further workspaces made by a second device (so they exist
// at the service but were never opened here), and a restart on the same HOME.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch } from "./launch.mjs";
import { BUILD, TOVRIN } from "./paths.mjs";
import { bundleSecondDevice, installFakeBrowser, pageHelpers, signUpAndCreateWorkspace, startSecondDevice } from "./road.mjs";
import { startHostileService } from "./hostile-service.mjs";
import { startService } from "./service.mjs";

export const OUT = join(BUILD, "e2e");
export const ACCOUNT = { email: "ada@example.com", password: "correct horse battery", passphrase: "a long enough passphrase" };

/**
 * @param {{tag: string, first?: string, others?: {name: string, writes?: object[]}[], hostile?: boolean}} opts
 *   `tag` names the output log; `first` is the workspace made through the UI
 *   (default "Notes"); `others` are made by the second device; with `hostile`
 *   the program talks to the service through `lib/hostile-service.mjs` (the
 *   second device still talks to the service itself).
 * Returns {svc, mitm (with `hostile`), home, h, ids (name → id), app(), env, secondDevice(job), restart(args?), shot(name), stop()}.
 */
export async function startSignedIn({ tag, first = "Notes", others = [], hostile = false }) {
  mkdirSync(OUT, { recursive: true });
  const work = mkdtempSync(join(tmpdir(), `tq-e2e-${tag}-`));
  const bin = join(work, "bin");
  installFakeBrowser(bin);
  const device = await bundleSecondDevice(join(work, "second-device.mjs"));
  const svc = await startService();
  const mitm = hostile ? await startHostileService(svc) : null;
  await svc.run("create-user", ["--email", ACCOUNT.email, "--password", ACCOUNT.password, "--name", "Ada", "--email-verified"]);
  const home = join(work, "home");
  mkdirSync(home);
  const env = { PATH: `${bin}:${process.env.PATH}`, TQ_E2E_EMAIL: ACCOUNT.email, TQ_E2E_PASSWORD: ACCOUNT.password };
  let app = null;
  const logs = [];
  const h = pageHelpers(() => app);
  const secondDevice = (job) => startSecondDevice(device, { server: svc.url, ...ACCOUNT }, job).done;

  const stopApp = async () => {
    if (!app) return;
    logs.push(app.output());
    const a = app;
    app = null;
    await a.stop();
  };
  const stop = async () => {
    await stopApp();
    writeFileSync(join(OUT, `${tag}-output.log`), logs.join("\n----- restart -----\n"));
    await mitm?.stop();
    await svc.stop();
    if (!process.env.TQ_E2E_KEEP) rmSync(work, { recursive: true, force: true });
  };
  try {
    app = await launch({ binary: TOVRIN, home, env });
    await h.clientReady();
    // Point the client at this run's service (the build's origin may be another port).
    await h.load("localStorage.setItem('tq-server-url', arguments[0]); location.reload(); return true;", mitm?.url ?? svc.url);
    const ids = { [first]: await signUpAndCreateWorkspace(h, { home, passphrase: ACCOUNT.passphrase, name: first }) };
    for (const o of others) {
      ids[o.name] = (await secondDevice({ workspace: o.name, create: true, writes: o.writes ?? [] })).workspaceId;
    }
    return {
      svc,
      mitm,
      home,
      h,
      ids,
      env,
      app: () => app,
      secondDevice,
      shot: (name) => h.shot(join(OUT, name)),
      /**
       * Stops the program and starts it again on the same HOME (the session
       * is restored); `args` after "--automation". `whileClosed` runs between
       * the stop and the start.
       */
      async restart(args = [], { whileClosed } = {}) {
        await stopApp();
        await whileClosed?.();
        app = await launch({ binary: TOVRIN, home, env, args: ["--automation", ...args] });
        await h.clientReady();
        return app;
      },
      stop,
    };
  } catch (e) {
    await stop().catch(() => {});
    throw e;
  }
}
