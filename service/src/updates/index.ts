// The desktop update endpoint: answers with the newest signed package the
// operator has put into the data folder for a target and architecture. The
// folder layout is described in README.md next to this file. The service
// only hands packages out; the program checks their signatures itself.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import type { App } from "../server.ts";
import { fail, sendFile } from "../http.ts";

const NAME_RE = /^[a-z0-9][a-z0-9_-]{0,31}$/;
const VERSION_RE = /^(0|[1-9]\d{0,8})\.(0|[1-9]\d{0,8})\.(0|[1-9]\d{0,8})(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?$/;
const MAX_NOTES_BYTES = 64 * 1024;
const MAX_SIGNATURE_BYTES = 4096;

export interface Release {
  version: string;
  dir: string;
  packageFile: string;
  signature: string;
  notes: string;
  date: string;
}

/** Orders two versions as semantic versions: -1, 0 or 1. */
export function compareVersions(a: string, b: string): number {
  const ma = VERSION_RE.exec(a);
  const mb = VERSION_RE.exec(b);
  if (!ma || !mb) throw new Error(`not a version: ${ma ? b : a}`);
  for (let i = 1; i <= 3; i++) {
    const d = Number(ma[i]) - Number(mb[i]);
    if (d !== 0) return Math.sign(d);
  }
  const pa = ma[4];
  const pb = mb[4];
  // A release sorts after its pre-releases.
  if (pa === undefined || pb === undefined) return pa === pb ? 0 : pa === undefined ? 1 : -1;
  const xa = pa.split(".");
  const xb = pb.split(".");
  for (let i = 0; i < Math.max(xa.length, xb.length); i++) {
    if (xa[i] === undefined) return -1;
    if (xb[i] === undefined) return 1;
    const na = /^\d+$/.test(xa[i]);
    const nb = /^\d+$/.test(xb[i]);
    if (na && nb) {
      const d = Number(xa[i]) - Number(xb[i]);
      if (d !== 0) return Math.sign(d);
    } else if (na !== nb) {
      return na ? -1 : 1;
    } else if (xa[i] !== xb[i]) {
      return xa[i] < xb[i] ? -1 : 1;
    }
  }
  return 0;
}

function readRelease(dir: string, version: string): Release | null {
  let names: string[];
  try {
    names = readdirSync(dir);
  } catch {
    return null;
  }
  const sigs = names.filter((n) => n.endsWith(".minisig"));
  // Exactly one signed package per version folder; anything else is an
  // unfinished upload by the operator and is skipped.
  if (sigs.length !== 1) return null;
  const packageFile = sigs[0].slice(0, -".minisig".length);
  if (!names.includes(packageFile) || packageFile.startsWith(".")) return null;
  let st;
  try {
    st = statSync(join(dir, packageFile));
    if (!st.isFile()) return null;
    const sigSize = statSync(join(dir, sigs[0])).size;
    if (sigSize > MAX_SIGNATURE_BYTES) return null;
  } catch {
    return null;
  }
  const signature = readFileSync(join(dir, sigs[0]), "utf8");
  let notes = "";
  if (names.includes("notes.md")) {
    const buf = readFileSync(join(dir, "notes.md"));
    notes = buf.subarray(0, MAX_NOTES_BYTES).toString("utf8");
  }
  return { version, dir, packageFile, signature, notes, date: st.mtime.toISOString() };
}

/** The newest complete release for a target and architecture, or null. */
export function latestRelease(root: string, target: string, arch: string): Release | null {
  const base = join(root, target, arch);
  let versions: string[];
  try {
    versions = readdirSync(base).filter((v) => VERSION_RE.test(v));
  } catch {
    return null;
  }
  versions.sort((a, b) => compareVersions(b, a));
  for (const v of versions) {
    const r = readRelease(join(base, v), v);
    if (r) return r;
  }
  return null;
}

export function registerUpdates(app: App): void {
  const root = join(app.dataDir, "updates");

  const names = (target: string | null, arch: string | null): { target: string; arch: string } => {
    if (!target || !NAME_RE.test(target)) fail(400, "target must be a short lower-case name such as linux or windows");
    if (!arch || !NAME_RE.test(arch)) fail(400, "arch must be a short lower-case name such as x86_64");
    return { target, arch };
  };

  app.router.add("GET", "/api/desktop/update", (ctx) => {
    const { target, arch } = names(ctx.query.get("target"), ctx.query.get("arch"));
    const r = latestRelease(root, target, arch);
    if (!r) {
      ctx.res.writeHead(204, { "cache-control": "no-store" });
      ctx.res.end();
      return;
    }
    return {
      version: r.version,
      pub_date: r.date,
      notes: r.notes,
      url: `${app.publicUrl}/api/desktop/update/package/${target}/${arch}/${r.version}`,
      signature: r.signature,
    };
  });

  app.router.add("GET", "/api/desktop/update/package/:target/:arch/:version", (ctx) => {
    const { target, arch } = names(ctx.params.target, ctx.params.arch);
    const version = ctx.params.version;
    if (!VERSION_RE.test(version)) fail(400, "version must be a semantic version");
    const r = readRelease(join(root, target, arch, version), version);
    if (!r) fail(404, "no such package");
    const file = join(r.dir, r.packageFile);
    const size = statSync(file).size;
    sendFile(ctx, file, {
      "content-type": "application/octet-stream",
      "content-length": size,
      "content-disposition": `attachment; filename="${r.packageFile.replace(/[^A-Za-z0-9._-]/g, "_")}"`,
      "cache-control": "no-store",
    });
  });
}
