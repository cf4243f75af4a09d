// Small text rules of the gallery screens: counts on cards, the next patch
// version a listing edit proposes, tags, and the slug an app publishes as.

/** 999 → "999", 1000 → "1k", 1250 → "1.3k", 12345 → "12.3k". */
export function compactCount(n: number): string {
  if (n < 1000) return String(n);
  return (Math.round(n / 100) / 10).toFixed(1).replace(/\.0$/, '') + 'k';
}

/** "1.2.3" → "1.2.4"; a pre-release is dropped; text that is not a version stays as it is. */
export function bumpPatch(version: string): string {
  const m = /^(\d+)\.(\d+)\.(\d+)/.exec(version);
  if (!m) return version;
  return `${m[1]}.${m[2]}.${Number(m[3]) + 1}`;
}

export const MAX_TAG_CHARS = 24;

/** One tag as typed: lower-case letters and digits, other runs become "-", at most 24 characters. */
export function normalizeTag(piece: string): string {
  return piece
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, MAX_TAG_CHARS);
}

/** The tags after adding what was typed or pasted: split at white space and commas, no duplicates. */
export function addTags(tags: readonly string[], input: string): string[] {
  const out = [...tags];
  for (const piece of input.split(/[\s,]+/)) {
    const t = normalizeTag(piece);
    if (t && !out.includes(t)) out.push(t);
  }
  return out;
}

/** The slug an app is first offered to publish as: the part of its name after the last ".". */
export function slugFromAppName(name: string): string {
  const last = name.includes('.') ? name.slice(name.lastIndexOf('.') + 1) : name;
  const slug = last
    .toLowerCase()
    .replace(/[^a-z0-9-]+/g, '-')
    .replace(/^-+|-+$/g, '');
  return slug || 'app';
}
