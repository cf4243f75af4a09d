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
    ['DEL', 'del\u007f.md', /control character/],
    ['a name over 255 bytes', 'x'.repeat(MAX_NAME_BYTES + 1), /256 bytes long/],
    ['a name over 255 bytes in two-byte letters', 'notes/' + 'é'.repeat(128), /256 bytes long/],
  ];
  it.each(bad)('refuses %s', (_name, path, message) => {
    expect(workspacePathProblem(path)).toMatch(message);
    expect(() => assertNewWorkspacePath(path)).toThrow(InvalidPathError);
  });

  it('shortens a very long path in its message', () => {
    const problem = workspacePathProblem('/' + 'a'.repeat(500));
    expect(problem).toContain('...');
    expect(problem!.length).toBeLessThan(150);
  });
});
