// Front matter of the docs pages: a block of "key: value" lines between two
// "---" lines at the very top of the file. Only flat keys are supported; the
// docs need nothing more and a full YAML reader would be a dependency for it.

export type FrontMatterValue = string | number;

export interface FrontMatter {
  data: Record<string, FrontMatterValue>;
  body: string;
}

const BLOCK_RE = /^---\r?\n([\s\S]*?)\r?\n---(?:\r?\n)?([\s\S]*)$/;
const INTEGER_RE = /^-?\d+$/;

function unquote(value: string): string {
  let v = value;
  if (v.startsWith('"') || v.startsWith("'")) v = v.slice(1);
  if (v.endsWith('"') || v.endsWith("'")) v = v.slice(0, -1);
  return v;
}

export function parseFrontMatter(text: string): FrontMatter {
  const m = BLOCK_RE.exec(text);
  if (!m) return { data: {}, body: text };
  const data: Record<string, FrontMatterValue> = {};
  for (const line of m[1].split(/\r?\n/)) {
    const colon = line.indexOf(':');
    if (colon < 0) continue;
    const key = line.slice(0, colon).trim();
    const value = unquote(line.slice(colon + 1).trim());
    data[key] = INTEGER_RE.test(value) ? Number(value) : value;
  }
  return { data, body: m[2] };
}
