import { describe, expect, it } from 'vitest';
import { isReservedLookAlike } from './reserved-look-alike.ts';

describe('isReservedLookAlike', () => {
  it.each<[string, string, boolean]>([
    ['the apps folder itself', '_tqApps/notes/data/a.md', false],
    ['the platform folder itself', '_tq/keys.json', false],
    ['the bare folder names', '_tqApps', false],
    ['an ordinary file', 'notes/today.md', false],
    ['a name that only begins like the platform folder', '_tqnotes.md', false],
    ['a look-alike below the top level', 'notes/_TQAPPS/a.md', false],
    ['upper case', '_TQAPPS/notes/installed.json', true],
    ['mixed case of the platform folder', '_Tq/keys.json', true],
    ['a leading space', ' _tqApps/notes/installed.json', true],
    ['a trailing space on the folder', '_tqApps /notes/installed.json', true],
    ['a division slash instead of the folder\'s "/"', '_tqApps\u2215notes\u2215installed.json', true],
    ['a fraction slash', '_tq\u2044keys.json', true],
    ['a fullwidth low line', '\uff3ftqApps/notes/a.md', true],
    ['fullwidth letters', '_\uff54\uff51Apps/notes/a.md', true],
    ['a zero-width space inside', '_tq\u200bApps/notes/a.md', true],
    ['a right-to-left override', '\u202e_tqApps/notes/a.md', true],
    ['a Cyrillic dze for the "s"', '_tqApp\u0455/notes/a.md', true],
  ])('%s', (_n, path, expected) => {
    expect(isReservedLookAlike(path)).toBe(expected);
  });
});
