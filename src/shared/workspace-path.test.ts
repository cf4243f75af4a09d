import { describe, expect, it } from 'vitest';
import { InvalidPathError, MAX_NAME_BYTES, assertNewWorkspacePath, workspacePathProblem } from './workspace-path.ts';

describe('the rule for new workspace paths', () => {
  const good = [
    'notes.md',
    'notes/todo.md',
    '.hidden',
    '..notes',
    'a..b/c.txt',
    'folder with spaces/file (1).md',
    'émoji 🎉/día.md',
    '_tqApps/ledger/code/0.0.1/index.html',
    'x'.repeat(MAX_NAME_BYTES),
    // 127 two-byte letters and one byte: 255 bytes.
    'é'.repeat(127) + 'x',
  ];
  it.each(good)('accepts %j', (path) => {
    expect(workspacePathProblem(path)).toBeNull();
    expect(() => assertNewWorkspacePath(path)).not.toThrow();
  });

  const bad: [string, string, RegExp][] = [
    ['empty', '', /cannot be empty/],
    ['rooted', '/etc/passwd', /starts with "\/"/],
    ['a ".." segment first', '../evil.md', /holds "\.\." as a name/],
    ['a ".." segment inside', 'a/../../x', /holds "\.\." as a name/],
    ['a "." segment', 'a/./b', /holds "\." as a name/],
    ['only "."', '.', /holds "\." as a name/],
    ['a trailing "/"', 'trail/', /ends in "\/"/],
    ['an empty folder name', 'a//b.md', /empty folder name/],
    ['a backslash', 'dir\\file.md', /holds a "\\"/],
    ['a newline', 'two\nlines.md', /control character/],
    ['a NUL', 'nul\u0000.md', /control character/],
    ['DEL', 'del\u007f.md', /control character \(U\+007F\)/],
    ['a carriage return', 'cr\r.md', /control character \(U\+000D\)/],
    ['an escape sequence', '\u001b]0;title\u0007.md', /control character \(U\+001B\)/],
    ['a C1 control (CSI) in a folder', 'a\u009b31m/b.md', /control character \(U\+009B\)/],
    ['the first C1 control', 'pad\u0080.md', /control character \(U\+0080\)/],
    ['a name over 255 bytes', 'x'.repeat(MAX_NAME_BYTES + 1), /256 bytes long/],
    ['a name over 255 bytes in two-byte letters', 'notes/' + 'é'.repeat(128), /256 bytes long/],
  ];
  it.each(bad)('refuses %s', (_name, path, message) => {
    expect(workspacePathProblem(path)).toMatch(message);
    expect(() => assertNewWorkspacePath(path)).toThrow(InvalidPathError);
  });

  it.each(['tab\u0009', 'c1\u0085', 'del\u007f'])('never shows the control character of %j as itself', (path) => {
    // eslint-disable-next-line no-control-regex -- what must not be in the message
    expect(workspacePathProblem(path)).not.toMatch(/[\u0000-\u001f\u007f-\u009f]/);
  });

  it('accepts the characters just past the controls', () => {
    expect(workspacePathProblem('nbsp\u00a0é.md')).toBeNull();
  });

  it('shortens a very long path in its message', () => {
    const problem = workspacePathProblem('/' + 'a'.repeat(500));
    expect(problem).toContain('...');
    expect(problem!.length).toBeLessThan(150);
  });
});
