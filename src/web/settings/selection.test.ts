import { describe, expect, it } from 'vitest';
import {
  normalizeSettingsSelection,
  parseSettingsPath,
  resolveSettingsSelection,
  sameSettingsSelection,
  settingsNavItems,
  type SettingsSelection,
} from './selection.ts';

const ws = (workspaceId: string | null, page: string) => ({ kind: 'workspace', workspaceId, page });
const acct = (tab: string) => ({ kind: 'account', tab });
const list = { kind: 'list' };

describe('parseSettingsPath', () => {
  // The routes' own tests hold the main table; these are the legacy and
  // malformed forms the settings pane also has to survive.
  const rows: [string, unknown][] = [
    ['/', list],
    ['ws', list],
    ['//security//', acct('security')],
    ['about/extra', acct('about')],
    ['ws-encryption', ws(null, 'encryption')],
    ['org/anything', ws(null, 'details')],
    ['org/anything/bogus', ws(null, 'details')],
    ['org-folder', ws(null, 'folder')],
    ['org-members', ws(null, 'people')],
    ['org-people', list],
    ['workspace/w2/folder', ws('w2', 'details')],
    ['workspace', list],
    ['ws/%E0%A4%A/people', list],
    ['%zz', list],
  ];
  it.each(rows)('%j', (rest, expected) => {
    expect(parseSettingsPath(rest)).toEqual(expected);
  });
});

describe('normalize and same', () => {
  it('shows the profile for the list on a wide window only', () => {
    expect(normalizeSettingsSelection({ kind: 'list' }, false)).toEqual(acct('profile'));
    expect(normalizeSettingsSelection({ kind: 'list' }, true)).toEqual(list);
    const sel: SettingsSelection = { kind: 'account', tab: 'about' };
    expect(normalizeSettingsSelection(sel, false)).toBe(sel);
  });

  const rows: [string, SettingsSelection, SettingsSelection, boolean][] = [
    ['two lists', { kind: 'list' }, { kind: 'list' }, true],
    ['same tab', { kind: 'account', tab: 'about' }, { kind: 'account', tab: 'about' }, true],
    ['other tab', { kind: 'account', tab: 'about' }, { kind: 'account', tab: 'profile' }, false],
    ['same page, other ids', { kind: 'workspace', workspaceId: 'a', page: 'folder' }, { kind: 'workspace', workspaceId: null, page: 'folder' }, true],
    ['other page', { kind: 'workspace', workspaceId: 'a', page: 'folder' }, { kind: 'workspace', workspaceId: 'a', page: 'details' }, false],
    ['other kinds', { kind: 'list' }, { kind: 'account', tab: 'profile' }, false],
  ];
  it.each(rows)('%s', (_n, a, b, same) => {
    expect(sameSettingsSelection(a, b)).toBe(same);
  });
});

describe('settingsNavItems', () => {
  it('puts the context workspace into every workspace entry', () => {
    for (const item of settingsNavItems(true, 'w9')[0].items) {
      expect(item.sel).toMatchObject({ kind: 'workspace', workspaceId: 'w9' });
    }
  });
});

describe('resolveSettingsSelection', () => {
  const rows: [string, boolean, SettingsSelection, unknown][] = [
    ['list stays', false, { kind: 'list' }, list],
    ['offered page keeps its own id', true, { kind: 'workspace', workspaceId: 'other', page: 'encryption' }, ws('other', 'encryption')],
    ['encryption without a sign-in falls to details', false, { kind: 'workspace', workspaceId: 'w1', page: 'encryption' }, ws('w1', 'details')],
    ['offered tab stays', false, { kind: 'account', tab: 'storage' }, acct('storage')],
  ];
  it.each(rows)('%s', (_n, signedIn, sel, expected) => {
    expect(resolveSettingsSelection(sel, settingsNavItems(signedIn, 'ctx'))).toEqual(expected);
  });

  it('falls back to the profile when nothing of the kind is offered', () => {
    expect(resolveSettingsSelection({ kind: 'account', tab: 'about' }, [])).toEqual(acct('profile'));
    expect(resolveSettingsSelection({ kind: 'workspace', workspaceId: 'a', page: 'folder' }, [])).toEqual(acct('profile'));
  });
});
