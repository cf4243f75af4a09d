import { describe, expect, it } from 'vitest';
import { mirrorSkipReason } from './mirror-paths.ts';

const long = (n: number) => 'a'.repeat(n);

describe('which paths the mirror writes', () => {
  // [name, path, options, the reason's start or null when written]
  const rows: [string, string, Parameters<typeof mirrorSkipReason>[1], RegExp | null][] = [
    ['a plain note', 'notes/todo.md', {}, null],
    ['a hidden name not on the ignore list', '.hidden', {}, null],
    ['dots inside a name', 'a..b/c.txt', {}, null],
    ['a name like an ignored one', 'gitnotes/.github/x.yml', {}, null],
    ['a file named build.txt', 'build.txt', {}, null],
    ['a log-like name that is not the whole name', 'app.log.txt', {}, null],
    ['an app code file', '_tqApps/x/code/1.0.0/index.html', {}, null],
    ['a dist folder inside app code', '_tqApps/x/code/1.0.0/dist/app.js', {}, null],
    ['a name of 255 bytes', long(255), {}, null],
    ['255 bytes of two-byte characters', 'é'.repeat(127) + 'a', {}, null],
    ['non-ASCII text', 'notes/café – 東京.md', {}, null],
    ['a path that just fits its folder', long(200) + '/' + long(200), { base: '/h/Tovrin/' + long(4096 - 402 - 11) }, null],
    ['a climb out', '../evil.txt', {}, /outside the workspace folder/],
    ['a climb inside', 'a/../../x', {}, /outside/],
    ['a dot segment', 'a/./b', {}, /outside/],
    ['a rooted path', '/etc/passwd', {}, /outside/],
    ['a backslash', 'dir\\file', {}, /outside/],
    ['.git at the top', '.git/config', {}, /"\.git" is on the ignore list/],
    ['.git deeper down', 'src/.git/HEAD', {}, /"\.git" is on the ignore list/],
    ['.git as a file name', 'x/.git', {}, /"\.git"/],
    ['.git inside app code', '_tqApps/x/code/1.0.0/.git/config', {}, /"\.git"/],
    ['.hg', '.hg/hgrc', {}, /"\.hg"/],
    ['.svn', 'a/.svn/entries', {}, /"\.svn"/],
    ['node_modules', 'node_modules/x/index.js', {}, /"node_modules"/],
    ['.env', '.env', {}, /"\.env"/],
    ['.env.local', 'src/.env.local', {}, /"\.env\.local"/],
    ['a log file', 'debug.log', {}, /"debug\.log"/],
    ['a dist folder', 'a/dist/b.js', {}, /"dist"/],
    ['a newline', 'a\nb.md', {}, /control character/],
    ['a carriage return in a folder', 'x\r/y.md', {}, /control character/],
    ['an escape', '\u001b]0;pwned\u0007.md', {}, /control character/],
    ['NUL', 'a\u0000b', {}, /control character/],
    ['DEL', 'a\u007f', {}, /control character/],
    ['a C1 control (CSI)', 'a\u009b31mb', {}, /control character/],
    ['a name of 256 bytes', long(256), {}, /is 256 bytes long; a name on disk holds at most 255 bytes/],
    ['256 bytes of two-byte characters in a folder', 'é'.repeat(128) + '/a.md', {}, /is 256 bytes long/],
    ['a path too long for its folder', long(200) + '/' + long(200), { base: '/h/Tovrin/' + long(4096 - 402 - 10) }, /4096 bytes long inside the workspace folder; a path on disk holds at most 4095 bytes/],
    ['a deep path of short names', Array(1100).fill('abc').join('/'), { base: '/h/Tovrin/Notes' }, /a path on disk holds at most 4095/],
  ];
  it.each(rows)('%s', (_name, path, opts, reason) => {
    const got = mirrorSkipReason(path, opts);
    if (reason === null) expect(got).toBeNull();
    else expect(got).toMatch(reason);
  });

  it('tests file-name patterns against files only', () => {
    expect(mirrorSkipReason('old.log', { folder: true })).toBeNull();
    expect(mirrorSkipReason('old.log/a.md')).toBeNull();
    expect(mirrorSkipReason('old.log')).toMatch(/ignore list/);
  });

});
