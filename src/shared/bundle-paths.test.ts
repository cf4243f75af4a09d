import { describe, expect, it } from 'vitest';
import { assertBundlePaths, bundlePathsProblem } from './bundle-paths.ts';

describe('the path rule of a published bundle', () => {
  const good: [string, string[]][] = [
    ['a page and its assets', ['index.html', 'tq.json', 'assets/app.js', 'assets/img/logo.png']],
    ['a name of 255 bytes', ['index.html', 'x'.repeat(255)]],
    ['names that share a prefix but not a folder', ['a', 'ab/c', 'a.js']],
    ['letters outside ASCII', ['index.html', 'día/émoji 🎉.md']],
    ['dots inside names', ['..notes', 'a..b/c.txt', '.well-known/x']],
  ];
  it.each(good)('accepts %s', (_n, paths) => {
    expect(bundlePathsProblem(paths)).toBeNull();
    expect(() => assertBundlePaths(paths)).not.toThrow();
  });

  const bad: [string, string[], RegExp][] = [
    ['a drive letter', ['index.html', 'C:/x'], /holds a ":"/],
    ['a drive-relative name', ['C:x'], /holds a ":"/],
    ['a colon inside a name', ['assets/a:b.js'], /holds a ":"/],
    ['a name over 255 bytes', ['index.html', 'a/' + 'x'.repeat(256)], /256 bytes long/],
    ['a name of 128 two-byte letters', ['é'.repeat(128)], /256 bytes long/],
    ['a file that is also a folder', ['a', 'a/b'], /"a" is a file and also the folder of "a\/b"/],
    ['a file that is also a deeper folder', ['x/y', 'x/y/z/w'], /"x\/y" is a file and also the folder/],
    ['a file and a folder that differ in case', ['Assets', 'assets/app.js'], /"Assets" is a file and also the folder of "assets\/app.js"/],
    ['two files that differ only in case', ['README.md', 'readme.md'], /"README.md" and "readme.md" differ only in case/],
    ['composed and decomposed forms of one name', ['caf\u00e9.md', 'cafe\u0301.md'], /differ only in case/],
    ['a right-to-left override', ['index.html', 'evil\u202egnp.js'], /reorders how the name is shown/],
    ['a first-strong isolate', ['a\u2068b'], /reorders/],
    ['a right-to-left mark', ['a\u200fb'], /reorders/],
    ['a ".." segment', ['../installed.json'], /holds "\.\." as a name/],
    ['a rooted path', ['/etc/x'], /starts with "\/"/],
    ['a backslash', ['a\\b'], /holds a "\\"/],
    ['an empty folder name', ['a//b'], /empty folder name/],
    ['a control character', ['a\u0007b'], /control character/],
    ['an empty path', [''], /cannot be empty/],
  ];
  it.each(bad)('refuses %s', (_n, paths, message) => {
    expect(bundlePathsProblem(paths)).toMatch(message);
    expect(() => assertBundlePaths(paths, 'Nothing was written.')).toThrow(/Nothing was written\.$/);
  });
});
