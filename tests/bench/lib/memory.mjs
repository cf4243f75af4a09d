// Memory of a program and every process it started (WebKit's web and network
// processes among them), read from /proc, and the files a run left on disk.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";

/** The fields of /proc/PID/stat after the command's name (field 3 on is index 0 on); throws once the process is gone. */
function statFields(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  return stat.slice(stat.lastIndexOf(")") + 2).split(" ");
}

/** Processes below `root` (its children, theirs, ...). */
export function descendants(root) {
  const parents = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      parents.set(Number(name), Number(statFields(name)[1]));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const walk = (pid) => {
    for (const [child, parent] of parents) {
      if (parent !== pid) continue;
      out.push(child);
      walk(child);
    }
  };
  walk(root);
  return out;
}

/** CPU time the processes have used, in clock ticks (user and system; 100 a second on Linux). */
function cpuTicks(pids) {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const f = statFields(pid);
      ticks += Number(f[11]) + Number(f[12]);
    } catch {
      // gone meanwhile
    }
  }
  return ticks;
}

/**
 * Resolves once the processes have been quiet for three seconds in a row
 * (under a tenth of a core each second), or after `timeoutMs`; returns the
 * milliseconds it waited.
 */
export async function quiet(pids, timeoutMs = 120_000) {
  const start = Date.now();
  let calm = 0;
  let before = cpuTicks(pids());
  while (calm < 3 && Date.now() - start < timeoutMs) {
    await new Promise((r) => setTimeout(r, 1000));
    const now = cpuTicks(pids());
    calm = now - before < 10 ? calm + 1 : 0;
    before = now;
  }
  return Date.now() - start;
}

/** Proportional set size of the processes, in MiB: shared pages counted once across them. */
export function pssMiB(pids) {
  let kib = 0;
  for (const pid of pids) {
    try {
      kib += Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))?.[1] ?? 0);
    } catch {
      // gone meanwhile
    }
  }
  return kib / 1024;
}

/** The same, per process name (the program, WebKit's web and network processes), in MiB. */
export function pssByName(pids) {
  const out = {};
  for (const pid of pids) {
    try {
      const name = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
      out[name] = (out[name] ?? 0) + pssMiB([pid]);
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

/** Open file descriptors of the processes (in all, and of the one holding most), and the lowest of their limits on them. */
export function openFiles(pids) {
  let open = 0;
  let most = 0;
  let limit = Infinity;
  for (const pid of pids) {
    try {
      const n = readdirSync(`/proc/${pid}/fd`).length;
      open += n;
      most = Math.max(most, n);
      const soft = /^Max open files\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/limits`, "utf8"))?.[1];
      if (soft) limit = Math.min(limit, Number(soft));
    } catch {
      // gone meanwhile
    }
  }
  return { open, most, limit };
}

/** Files below a folder, counted recursively; 0 while it does not exist. */
export function countFiles(dir) {
  let n = 0;
  try {
    for (const e of readdirSync(dir, { withFileTypes: true })) n += e.isDirectory() ? countFiles(join(dir, e.name)) : 1;
  } catch {
    // not there yet
  }
  return n;
}
