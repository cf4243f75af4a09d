import { describe, expect, it } from 'vitest';
import { parseSettingsPath, settingsNavItems, settingsRoute } from './settings-nav';

describe('parseSettingsPath', () => {
  it.each<[string, unknown]>([
    ['', { kind: 'list' }],
    ['ws/w1', { kind: 'workspace', workspaceId: 'w1', page: 'details' }],
    ['ws/w1/folder', { kind: 'workspace', workspaceId: 'w1', page: 'folder' }],
    ['ws/w1/nope', { kind: 'workspace', workspaceId: 'w1', page: 'details' }],
    ['ws-people', { kind: 'workspace', workspaceId: null, page: 'people' }],
    ['ws-nope', { kind: 'list' }],
    ['org/x/members', { kind: 'workspace', workspaceId: null, page: 'people' }],
    ['organizations', { kind: 'workspace', workspaceId: null, page: 'details' }],
    ['org-encryption', { kind: 'workspace', workspaceId: null, page: 'encryption' }],
    ['workspace/w2', { kind: 'workspace', workspaceId: 'w2', page: 'details' }],
    ['security', { kind: 'account', tab: 'security' }],
    ['ws/a%20b/people', { kind: 'workspace', workspaceId: 'a b', page: 'people' }],
    ['elsewhere', { kind: 'list' }],
    ['ws/%E0%A4/people', { kind: 'list' }],
    ['%', { kind: 'list' }],
  ])('%j', (rest, expected) => {
    expect(parseSettingsPath(rest)).toEqual(expected);
  });

  it('routes read back', () => {
    for (const p of ['/settings', '/settings/about', '/settings/ws/w1/people', '/settings/ws-folder']) {
      expect(settingsRoute(parseSettingsPath(p.replace(/^\/settings\/?/, '')))).toBe(p);
    }
  });

  it('offers encryption access only when signed in', () => {
    const keys = (signedIn: boolean) => settingsNavItems(signedIn, 'w')[0].items.map((i) => i.key);
    expect(keys(true)).toEqual(['ws-details', 'ws-people', 'ws-encryption', 'ws-folder']);
    expect(keys(false)).toEqual(['ws-details', 'ws-people', 'ws-folder']);
    expect(settingsNavItems(true, 'w')[1].items).toHaveLength(7);
  });
});
