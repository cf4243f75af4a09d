import { describe, expect, it } from 'vitest';
import type { AppRecord } from '../../shared/app-install.ts';
import { boardOrder, emptyBoardText, networkStat, visibilityStat } from './GalleryBoard';
import { forkTargetFor, handoffTarget } from './fork';
import { baseManifestOf, mergeOverrides, visibilityText } from './PublishedApps';
import { hostChanges, isUntouchedFork, lastGalleryVersion, upstreamVersionOf } from './upstream';
import type { GalleryListing } from './types.ts';

const entry = (source: string) => ({ files: {}, installedAt: '', source });
const rec = (version: string, versions: Record<string, string>, galleryId: string | undefined = 'g1') =>
  ({ name: 'acme.notes', version, source: '', installedAt: '', galleryId, versions: Object.fromEntries(Object.entries(versions).map(([v, s]) => [v, entry(s)])) }) as AppRecord;

describe('upstream', () => {
  it.each([
    ['newer upstream', rec('1.0.0', { '1.0.0': 'gallery:g1@1.0.0' }), { g1: '1.0.1' }, '1.0.1'],
    ['same version', rec('1.0.0', { '1.0.0': 'gallery:g1@1.0.0' }), { g1: '1.0.0' }, null],
    ['own newer saved version', rec('2.0.0', { '1.0.0': 'gallery:g1@1.0.0', '2.0.0': '' }), { g1: '1.5.0' }, null],
    ['compared by the newest saved version, not the draft', rec('draft', { '1.0.0': 'gallery:g1@1.0.0', draft: '' }), { g1: '1.1.0' }, '1.1.0'],
    ['not a fork', rec('1.0.0', { '1.0.0': '' }, ''), { g1: '9.0.0' }, null],
    ['not in the answer', rec('1.0.0', { '1.0.0': 'gallery:g1@1.0.0' }), {}, null],
  ])('%s', (_n, record, versions, expected) => {
    expect(upstreamVersionOf(record, versions)).toBe(expected);
  });

  it('finds the base version and whether the copy is untouched', () => {
    const mixed = rec('1.2.0', { '1.0.0': 'gallery:g1@1.0.0', '1.1.0': 'gallery:g1@1.1.0', '1.2.0': '' });
    expect([lastGalleryVersion(mixed), isUntouchedFork(mixed)]).toEqual(['1.1.0', false]);
    const untouched = rec('1.10.0', { '1.9.0': 'gallery:g1@1.9.0', '1.10.0': 'gallery:g1@1.10.0' });
    expect([lastGalleryVersion(untouched), isUntouchedFork(untouched)]).toEqual(['1.10.0', true]);
    expect(lastGalleryVersion(rec('1.0.0', { '1.0.0': '' }))).toBeNull();
  });

  it('tells new and dropped hosts', () => {
    expect(hostChanges(['https://a.io', 'https://b.io'], ['https://b.io', 'https://c.io'])).toEqual({ added: ['https://c.io'], dropped: ['https://a.io'] });
    expect(hostChanges(undefined, undefined)).toEqual({ added: [], dropped: [] });
  });
});

const listing = (id: string, visibility?: GalleryListing['visibility']): GalleryListing => ({
  id,
  handle: 'acme',
  slug: id,
  displayName: id,
  currentVersion: '1.0.0',
  forkCount: 0,
  starCount: 0,
  visibility,
});

describe('board', () => {
  const apps = [listing('a', 'public'), listing('b', 'private'), listing('c', 'public'), listing('d'), listing('e', 'pending')];
  it.each([
    ['all, service order', 'all', false, ['a', 'b', 'c', 'd', 'e']],
    ['installed first: own, then installed, then the rest', 'all', true, ['b', 'e', 'c', 'a', 'd']],
    ['forked here only', 'installed', false, ['b', 'c']],
    ['not forked only', 'available', false, ['a', 'd', 'e']],
  ] as const)('%s', (_n, filter, first, ids) => {
    expect(boardOrder(apps, new Set(['c', 'b']), filter, first).map((a) => a.id)).toEqual(ids);
  });

  it.each([
    ['installed', false, 'Nothing forked into this workspace yet.'],
    ['available', true, 'You’ve forked everything here.'],
    ['all', true, 'No apps match your search.'],
    ['all', false, 'No apps in the gallery yet.'],
  ] as const)('empty text for %s (searching %s)', (filter, searching, text) => {
    expect(emptyBoardText(filter, searching)).toBe(text);
  });

  it.each([
    ['pending', 'in review', true],
    ['private', 'private', true],
    ['public', 'public', false],
    [undefined, 'public', false],
  ] as const)('visibility %s', (v, label, locked) => {
    expect(visibilityStat(v)).toMatchObject({ label, locked });
  });

  it.each([
    [[], 'no network', 'Talks to nothing outside your workspace'],
    [['https://api.example.com:8443'], 'api.example.com:8443', 'Talks to api.example.com:8443'],
    [['https://a.io', 'wss://b.io'], '2 hosts', 'Talks to a.io, wss://b.io'],
  ])('network %j', (hosts, label, title) => {
    expect(networkStat(hosts)).toEqual({ label, title });
  });
});

describe('fork targets and hand-off', () => {
  const manifest = { id: 'g1', handle: 'acme', slug: 'notes', version: '1.0.1', files: {}, displayName: 'Notes' };
  it('lands in handle.slug, or next to an earlier fork of the same app', () => {
    expect(forkTargetFor(manifest, null)).toEqual({ id: 'g1', displayName: 'Notes', origin: '@acme/notes', version: '1.0.1', hosts: [], folder: 'acme.notes', ontoExisting: false });
    expect(forkTargetFor({ ...manifest, hosts: ['https://x.io'] }, 'my-notes')).toMatchObject({ folder: 'my-notes', ontoExisting: true, hosts: ['https://x.io'] });
  });

  const ws = [{ id: 'w1' }, { id: 'w2' }];
  it.each([
    ['library', '?install=g1', '/w/w1/apps?fork=g1'],
    ['library', '?install=g1&ws=w2', '/w/w2/apps?fork=g1'],
    ['gallery', '?install=g1', '/w/w1/apps/browse?fork=g1'],
    ['gallery', '?q=notes&tag=writing&ws=nope', '/w/w1/apps/browse?tag=writing&q=notes'],
    ['gallery', '', '/w/w1/apps/browse'],
  ] as const)('%s %s', (view, search, to) => {
    expect(handoffTarget(view, new URLSearchParams(search), ws)).toBe(to);
  });

  it('has nowhere to go without a workspace', () => {
    expect(handoffTarget('library', new URLSearchParams(), [])).toBeNull();
  });
});

describe('listing edits', () => {
  it('starts from the listing and proposes the next patch version for any change but the version', () => {
    const base = baseManifestOf({ ...listing('notes'), blurb: 'b', tags: [] });
    expect(base).toEqual({ name: 'notes', version: '1.0.0', displayName: 'notes', blurb: 'b' });
    expect(mergeOverrides({}, { blurb: 'new' }, '1.0.0')).toEqual({ blurb: 'new', version: '1.0.1' });
    expect(mergeOverrides({ version: '2.0.0' }, { blurb: 'new' }, '1.0.0')).toEqual({ blurb: 'new', version: '2.0.0' });
    expect(mergeOverrides({}, { version: '3.0.0' }, '1.0.0')).toEqual({ version: '3.0.0' });
  });

  it.each([
    ['private', 'Private'],
    ['pending', 'Pending review'],
    ['public', 'Public'],
    [undefined, 'Private'],
    ['weird', 'Private'],
  ])('visibility %s shows %s', (v, pill) => {
    expect(visibilityText(v)[0]).toBe(pill);
  });
});
