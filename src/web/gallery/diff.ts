// What changed between two versions of an app: which files, and line by
// line inside one text file.

export type FileChangeKind = 'added' | 'removed' | 'changed';
export interface FileChange {
  path: string;
  kind: FileChangeKind;
}

export type LineKind = 'same' | 'del' | 'add';
export interface LineChange {
  kind: LineKind;
  text: string;
}

/** Above this many lines in either differing middle the change shows as a whole replacement. */
export const LINE_DIFF_CAP = 1500;

export function diffFileMaps(base: Record<string, string>, next: Record<string, string>): FileChange[] {
  const paths = [...new Set([...Object.keys(base), ...Object.keys(next)])].sort();
  const out: FileChange[] = [];
  for (const path of paths) {
    const inBase = Object.prototype.hasOwnProperty.call(base, path);
    const inNext = Object.prototype.hasOwnProperty.call(next, path);
    if (!inBase) out.push({ path, kind: 'added' });
    else if (!inNext) out.push({ path, kind: 'removed' });
    else if (base[path] !== next[path]) out.push({ path, kind: 'changed' });
  }
  return out;
}

function lines(text: string): string[] {
  // An empty text (a file only one side has) has no lines, not one empty line.
  if (text === '') return [];
  const parts = text.split('\n');
  if (text.endsWith('\n')) parts.pop();
  return parts;
}

export function diffLines(oldText: string, newText: string): LineChange[] {
  const a = lines(oldText);
  const b = lines(newText);
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let endA = a.length;
  let endB = b.length;
  while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) {
    endA--;
    endB--;
  }
  const same = (t: string): LineChange => ({ kind: 'same', text: t });
  const del = (t: string): LineChange => ({ kind: 'del', text: t });
  const add = (t: string): LineChange => ({ kind: 'add', text: t });
  const prefix = a.slice(0, start).map(same);
  const suffix = a.slice(endA).map(same);
  const oldMid = a.slice(start, endA);
  const newMid = b.slice(start, endB);
  const n = oldMid.length;
  const m = newMid.length;
  if (n > LINE_DIFF_CAP || m > LINE_DIFF_CAP) return [...prefix, ...oldMid.map(del), ...newMid.map(add), ...suffix];

  // lcs[i][j]: the longest common subsequence of oldMid[i..] and newMid[j..].
  const w = m + 1;
  const lcs = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      lcs[i * w + j] = oldMid[i] === newMid[j] ? lcs[(i + 1) * w + j + 1] + 1 : Math.max(lcs[(i + 1) * w + j], lcs[i * w + j + 1]);
    }
  }
  const mid: LineChange[] = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (oldMid[i] === newMid[j]) {
      mid.push(same(oldMid[i]));
      i++;
      j++;
    } else if (lcs[(i + 1) * w + j] >= lcs[i * w + j + 1]) {
      mid.push(del(oldMid[i++]));
    } else {
      mid.push(add(newMid[j++]));
    }
  }
  while (i < n) mid.push(del(oldMid[i++]));
  while (j < m) mid.push(add(newMid[j++]));
  return [...prefix, ...mid, ...suffix];
}

/** "+<added> −<removed>" of a line diff. */
export function diffCounts(changes: readonly LineChange[]): { added: number; removed: number } {
  let added = 0;
  let removed = 0;
  for (const c of changes) {
    if (c.kind === 'add') added++;
    else if (c.kind === 'del') removed++;
  }
  return { added, removed };
}
