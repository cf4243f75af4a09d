import { describe, expect, it } from 'vitest';
import { appCodePath, mergePublishedAs, type AppRecord } from '../../shared/app-install.ts';
import { sha256Hex } from '../../shared/crypto.ts';
import { decodeUtf8, encodeUtf8 } from '../../shared/single-file.ts';
import { buildPublishPayload, canPublish, DRAFT_REFUSAL, readVersionBundle } from './publish.ts';

const text = (b64: string) => decodeUtf8(Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)));

async function recordWith(files: Record<string, string>): Promise<{ record: AppRecord; disk: Map<string, Uint8Array> }> {
  const digests: Record<string, string> = {};
  const disk = new Map<string, Uint8Array>();
  for (const [p, t] of Object.entries(files)) {
    digests[p] = await sha256Hex(encodeUtf8(t));
    disk.set(appCodePath('notes', '1.0.0', p), encodeUtf8(t));
  }
  const record = {
    name: 'notes',
    version: '1.0.0',
    source: '',
    installedAt: '',
    versions: { '1.0.0': { files: digests, installedAt: '', source: '' }, draft: { files: {}, installedAt: '', source: '' } },
  } as AppRecord;
  return { record, disk };
}

describe('readVersionBundle', () => {
  it('reads every file of the version when each matches its recorded digest', async () => {
    const { record, disk } = await recordWith({ 'index.html': '<p>hi</p>', 'tq.json': '{}' });
    const bundle = await readVersionBundle(record, '1.0.0', { readBlob: async (p) => disk.get(p) ?? null });
    expect(Object.keys(bundle).sort()).toEqual(['index.html', 'tq.json']);
  });

  it.each([
    ['the draft', 'draft', (d: Map<string, Uint8Array>) => d, DRAFT_REFUSAL],
    ['a version without an entry', '2.0.0', (d: Map<string, Uint8Array>) => d, 'This version has no files recorded.'],
    [
      'a file not synced yet',
      '1.0.0',
      (d: Map<string, Uint8Array>) => (d.delete(appCodePath('notes', '1.0.0', 'tq.json')), d),
      'tq.json isn’t on this device yet. Let the workspace finish syncing, then try again.',
    ],
    [
      'a file whose bytes differ from the record',
      '1.0.0',
      (d: Map<string, Uint8Array>) => d.set(appCodePath('notes', '1.0.0', 'index.html'), encodeUtf8('<p>tampered</p>')),
      'index.html on this device differs from v1.0.0 as it was saved',
    ],
  ])('refuses %s', async (_n, version, change, message) => {
    const { record, disk } = await recordWith({ 'index.html': '<p>hi</p>', 'tq.json': '{}' });
    const d = change(disk);
    await expect(readVersionBundle(record, version, { readBlob: async (p) => d.get(p) ?? null })).rejects.toThrow(message);
  });

  it.each([
    ['a file that is also a folder', { a: 'x', 'a/b': 'y' }, /"a" is a file and also the folder of "a\/b"/],
    ['names that differ only in case', { 'README.md': 'x', 'readme.md': 'y' }, /differ only in case/],
    ['a drive letter', { 'C:/x': 'x' }, /holds a ":"/],
  ])('refuses %s before reading a file, saying what to do', async (_n, extra, message) => {
    const { record, disk } = await recordWith({ 'index.html': '<p>hi</p>', ...extra });
    const reads: string[] = [];
    const readBlob = async (p: string) => (reads.push(p), disk.get(p) ?? null);
    await expect(readVersionBundle(record, '1.0.0', { readBlob })).rejects.toThrow(message);
    await expect(readVersionBundle(record, '1.0.0', { readBlob })).rejects.toThrow(/rename it in the app and save a new version\.$/);
    expect(reads).toEqual([]);
  });
});

describe('buildPublishPayload', () => {
  const inline = (m: string) => `<html><head><script type="application/tq+json">${m}</script></head><body>keep</body></html>`;
  it.each([
    [
      'tq.json is rewritten with the chosen fields and hosts',
      { 'tq.json': '{"name":"old","version":"0.1.0","extensions":["md"],"hosts":["https://x.io"]}', 'index.html': '<p>' },
      { slug: 'notes', version: '1.2.0', displayName: ' Notes ', hosts: ['https://api.example.com'] },
      { name: 'notes', version: '1.2.0', displayName: 'Notes', extensions: ['md'], hosts: ['https://api.example.com'] },
    ],
    [
      'no hosts means no hosts key; an empty display name takes the slug',
      { 'tq.json': '{"name":"old","version":"0.1.0","hosts":["https://x.io"]}', 'index.html': '<p>' },
      { slug: 'notes', version: '1.0.0', displayName: '  ', hosts: [] },
      { name: 'notes', version: '1.0.0', displayName: 'notes' },
    ],
  ])('%s', (_n, files, choice, manifest) => {
    const bundle = Object.fromEntries(Object.entries(files).map(([k, v]) => [k, encodeUtf8(v)]));
    const out = buildPublishPayload(bundle, choice);
    expect(out.manifest).toEqual(manifest);
    expect(JSON.parse(text(out.assets['tq.json']))).toEqual(manifest);
    expect(text(out.assets['index.html'])).toBe('<p>');
  });

  it('rewrites only the inline manifest of a single-file app', () => {
    const bundle = { 'index.html': encodeUtf8(inline('{"name":"old","version":"0.1.0"}')) };
    const out = buildPublishPayload(bundle, { slug: 'one', version: '1.0.0', displayName: 'One', hosts: [] });
    expect(Object.keys(out.assets)).toEqual(['index.html']);
    const html = text(out.assets['index.html']);
    expect(html).toBe(inline('\n' + JSON.stringify({ name: 'one', version: '1.0.0', displayName: 'One' }, null, 2) + '\n'));
  });

  it('sends other files as standard base64 with padding', () => {
    const out = buildPublishPayload({ 'index.html': encodeUtf8('<p>'), 'a.bin': new Uint8Array([0, 255, 1]) }, { slug: 's', version: '1.0.0', displayName: 's', hosts: [] });
    expect(out.assets['a.bin']).toBe('AP8B');
    expect(out.assets['index.html']).toBe('PHA+');
  });
});

describe('publishing bookkeeping', () => {
  it.each([
    [{ role: 'owner', slug: 'acme' }, true],
    [{ role: 'admin', slug: 'acme' }, true],
    [{ role: 'member', slug: 'acme' }, false],
    [{ role: 'admin', slug: '' }, false],
    [{ role: 'admin', slug: null }, false],
  ])('canPublish(%j)', (ws, ok) => {
    expect(canPublish(ws)).toBe(ok);
  });

  it.each([
    ['first publish', undefined, { id: 'g1', version: '1.0.0' }, ['1.0.0']],
    ['same app, newer version first', { id: 'g1', handle: 'acme', slug: 'notes', versions: ['1.0.0'] }, { id: 'g1', version: '1.1.0' }, ['1.1.0', '1.0.0']],
    ['a new gallery id forgets the old versions', { id: 'g0', handle: 'acme', slug: 'notes', versions: ['2.0.0'] }, { id: 'g1', version: '1.0.0' }, ['1.0.0']],
    ['no duplicates', { id: 'g1', handle: 'acme', slug: 'notes', versions: ['1.0.0'] }, { id: 'g1', version: '1.0.0' }, ['1.0.0']],
  ])('mergePublishedAs: %s', (_n, prev, next, versions) => {
    expect(mergePublishedAs(prev, { ...next, handle: 'acme', slug: 'notes' })).toEqual({ id: next.id, handle: 'acme', slug: 'notes', versions });
  });
});
