// The version of the interface `window.tq` offers, and the checks apps make
// against it. Parts compare as numbers; a missing or non-numeric part is 0,
// and only a part's leading digits count ("2rc1" is 2).

export const RUNTIME_VERSION = '1.3.0';

function parts(version: string): [number, number, number] {
  const out: [number, number, number] = [0, 0, 0];
  String(version)
    .split('.')
    .slice(0, 3)
    .forEach((part, i) => {
      const digits = /^\d+/.exec(part.trim());
      out[i] = digits ? Number(digits[0]) : 0;
    });
  return out;
}

/** -1, 0 or 1 as `a` is older than, the same as or newer than `b`. */
export function compareVersions(a: string, b: string): number {
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

export function atLeast(version: string, runtime: string = RUNTIME_VERSION): boolean {
  return compareVersions(runtime, version) >= 0;
}

export function requireVersion(version: string, runtime: string = RUNTIME_VERSION): void {
  if (atLeast(version, runtime)) return;
  throw new Error(`[tq] this app needs runtime ≥ ${version}, but the host provides ${runtime}. Update Tovrin.`);
}
