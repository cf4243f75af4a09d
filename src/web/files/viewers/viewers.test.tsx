// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { WorkspaceKeyContext, type WorkspaceKeyValue } from '../../workspace/context.tsx';
import { BlobSourceContext, downloadWorkspaceFile, type BlobSource } from './blob-access';
import { codePreview, previewKind, previewMimeType, revealLabel } from './preview.ts';
import { AppCodeViewer, BlobViewer, LOAD_ERROR_TEXT, MediaViewer } from './Viewers';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

let made: Array<{ url: string; type: string }> = [];
let revoked: string[] = [];
beforeEach(() => {
  made = [];
  revoked = [];
  URL.createObjectURL = ((b: Blob) => {
    const url = `blob:test/${made.length}`;
    made.push({ url, type: b.type });
    return url;
  }) as any;
  URL.revokeObjectURL = ((u: string) => void revoked.push(u)) as any;
});

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = '';
  delete (globalThis as any).__TQ_HOST__;
});

const KEY: WorkspaceKeyValue = { orgKey: new Uint8Array(32), fileId: (p) => (p.startsWith('missing') ? undefined : `id:${p}`) };

function fakeSource(answer: (fileId: string) => Promise<Uint8Array | null> = async () => new Uint8Array([1, 2, 3])) {
  const calls: string[] = [];
  const source: BlobSource = {
    download: (_ws, id) => (calls.push(`download ${id}`), answer(id)),
    load: (_ws, id) => (calls.push(`load ${id}`), answer(id)),
  };
  return { source, calls };
}

async function render(el: React.ReactElement, source: BlobSource, key: WorkspaceKeyValue | null = KEY) {
  const host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  const tree = (node: React.ReactElement) => (
    <BlobSourceContext.Provider value={source}>
      <WorkspaceKeyContext.Provider value={key}>{node}</WorkspaceKeyContext.Provider>
    </BlobSourceContext.Provider>
  );
  await act(async () => root!.render(tree(el)));
  return { host, rerender: (node: React.ReactElement) => act(async () => root!.render(tree(node))) };
}

const button = (host: Element, label: string) => [...host.querySelectorAll('button')].find((b) => b.textContent === label);

describe('preview helpers', () => {
  it.each([
    ['a.PNG', 'image', 'image/png'],
    ['a.svg', 'image', 'image/svg+xml'],
    ['v.mkv', 'video', 'video/x-matroska'],
    ['s.aac', 'audio', 'audio/aac'],
    ['r.pdf', 'pdf', 'application/pdf'],
    ['z.zip', 'none', ''],
    ['noext', 'none', ''],
  ])('%s is %s (%s)', (path, kind, mime) => {
    expect(previewKind(path)).toBe(kind);
    expect(previewMimeType(path)).toBe(mime);
  });

  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 'Reveal in Finder'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'Show in folder'],
    ['something MAC-like', 'Reveal in Finder'],
  ])('reveal label for %s', (ua, label) => expect(revealLabel(ua)).toBe(label));

  it('code preview cuts at 5,000 lines and 2,000 characters a line', () => {
    const many = codePreview(Array.from({ length: 6000 }, (_, i) => `l${i}`).join('\n'));
    expect(many.lines).toHaveLength(5000);
    expect(many.more).toBe(1000);
    const long = codePreview('x'.repeat(3000) + '\nshort');
    expect(long.lines).toEqual(['x'.repeat(2000) + ' …', 'short']);
    expect(long.more).toBe(0);
  });
});

describe('BlobViewer', () => {
  it('report.pdf: an inline frame titled by name, a footer with the size, and "Show in folder" that reveals the file', async () => {
    const invoke = vi.fn(async () => null);
    (globalThis as any).__TQ_HOST__ = { invoke, listen: () => () => {} };
    const { source } = fakeSource();
    const { host } = await render(<BlobViewer wsId="ws" path="docs/report.pdf" sizeBytes={2048} revealPath="/home/p/Tovrin/Team/docs/report.pdf" />, source);
    const frame = host.querySelector('iframe')!;
    expect(frame.getAttribute('title')).toBe('report.pdf');
    expect(frame.getAttribute('src')).toBe('blob:test/0');
    expect(made[0].type).toBe('application/pdf');
    expect(host.querySelector('.tq-viewer-footer')!.textContent).toContain('report.pdf · 2.0 KB');
    await act(async () => button(host, 'Show in folder')!.click());
    expect(invoke).toHaveBeenCalledWith('plugin:opener|reveal', { path: '/home/p/Tovrin/Team/docs/report.pdf' });
  });

  it('archive.zip: nothing is fetched until Download; a failed download says so', async () => {
    const { source, calls } = fakeSource(async () => null);
    const { host } = await render(<BlobViewer wsId="ws" path="archive.zip" sizeBytes={10} />, source);
    expect(calls).toEqual([]);
    expect(host.querySelector('.tq-viewer-name')!.textContent).toBe('archive.zip');
    expect(host.querySelector('.tq-viewer-size')!.textContent).toBe('10 B');
    await act(async () => button(host, 'Download')!.click());
    expect(calls).toEqual(['download id:archive.zip']);
    expect(host.textContent).toContain('Download failed');
  });

  it('without a key context: the card, no crash, no fetch', async () => {
    const { source, calls } = fakeSource();
    const { host } = await render(<BlobViewer wsId="ws" path="p.png" sizeBytes={1} />, source, null);
    expect(host.querySelector('.tq-viewer-card')).not.toBeNull();
    expect(calls).toEqual([]);
  });

  it('a quick switch never shows the earlier file, and object URLs are revoked', async () => {
    const pending = new Map<string, (b: Uint8Array | null) => void>();
    const { source } = fakeSource((id) => new Promise((resolve) => pending.set(id, resolve)));
    const { host, rerender } = await render(<BlobViewer wsId="ws" path="a.png" sizeBytes={1} />, source);
    await rerender(<BlobViewer wsId="ws" path="b.png" sizeBytes={1} />);
    await act(async () => pending.get('id:b.png')!(new Uint8Array([2])));
    await act(async () => pending.get('id:a.png')!(new Uint8Array([1])));
    expect(made).toHaveLength(1);
    expect(host.querySelector('img')!.getAttribute('alt')).toBe('b.png');
    expect(host.querySelector('img')!.getAttribute('src')).toBe(made[0].url);
    act(() => root!.unmount());
    root = null;
    expect(revoked).toEqual([made[0].url]);
  });
});

describe('MediaViewer', () => {
  it('diagram.svg with no blob recorded: the load error', async () => {
    const { source } = fakeSource();
    const { host } = await render(<MediaViewer wsId="ws" path="missing/diagram.svg" />, source);
    expect(host.textContent).toBe(LOAD_ERROR_TEXT);
  });

  it('without a key context: the load error, nothing fetched', async () => {
    const { source, calls } = fakeSource();
    const { host } = await render(<MediaViewer wsId="ws" path="photo.svg" />, source, null);
    expect(host.textContent).toBe(LOAD_ERROR_TEXT);
    expect(calls).toEqual([]);
  });

  it('a failed download is the load error too, and loading shows first', async () => {
    let finish!: (b: Uint8Array | null) => void;
    const { source } = fakeSource(() => new Promise((r) => (finish = r)));
    const { host } = await render(<MediaViewer wsId="ws" path="pic.svg" />, source);
    expect(host.textContent).toBe('Loading…');
    await act(async () => finish(null));
    expect(host.textContent).toBe(LOAD_ERROR_TEXT);
  });

  it('a format without preview: "Preview not available" and a download link, or the reveal button with a folder', async () => {
    const { source } = fakeSource();
    const { host, rerender } = await render(<MediaViewer wsId="ws" path="deck.pptx" />, source);
    expect(host.textContent).toContain('Preview not available');
    const link = host.querySelector('a')!;
    expect(link.textContent).toBe('Download');
    expect(link.getAttribute('download')).toBe('deck.pptx');
    await rerender(<MediaViewer wsId="ws" path="deck.pptx" revealPath="/f/deck.pptx" />);
    expect(host.querySelector('a')).toBeNull();
    expect(button(host, 'Show in folder')).toBeDefined();
  });

  it('a previewable format shows the element alone', async () => {
    const { source } = fakeSource();
    const { host } = await render(<MediaViewer wsId="ws" path="song.mp3" />, source);
    expect(host.querySelector('audio')!.getAttribute('src')).toBe('blob:test/0');
    expect(host.querySelector('.tq-viewer-footer')).toBeNull();
  });
});

describe('AppCodeViewer', () => {
  const enc = (s: string) => new TextEncoder().encode(s);

  it('a 6,000-line file shows 5,000 numbered lines and the rest as a count', async () => {
    const text = Array.from({ length: 6000 }, (_, i) => `line ${i + 1}`).join('\n');
    const { source, calls } = fakeSource(async () => enc(text));
    const { host } = await render(<AppCodeViewer wsId="ws" path="_tqApps/n/code/1.0.0/app.js" sizeBytes={1024} />, source);
    expect(calls).toEqual(['load id:_tqApps/n/code/1.0.0/app.js']);
    const lines = host.querySelectorAll('.tq-code-line');
    expect(lines).toHaveLength(5000);
    expect(lines[4999].textContent).toBe('5000line 5000');
    expect(host.querySelector('.tq-code-more')!.textContent).toBe('1000 more lines · download the file to see all of it');
    expect(host.querySelector('.tq-viewer-footer')!.textContent).toContain('app.js · 1.0 KB · read-only');
  });

  it('not synced yet after an error; loading before the answer', async () => {
    let finish!: (b: Uint8Array | null) => void;
    const { source } = fakeSource(() => new Promise((r) => (finish = r)));
    const { host } = await render(<AppCodeViewer wsId="ws" path="_tqApps/n/code/1.0.0/a.js" sizeBytes={1} />, source);
    expect(host.textContent).toBe('Loading…');
    await act(async () => finish(null));
    expect(host.textContent).toBe('This file has not synced to this device yet.');
  });
});

describe('downloadWorkspaceFile', () => {
  const { source } = fakeSource(async (id) => (id === 'id:gone.bin' ? null : new Uint8Array([9])));
  it.each([
    ['no key context', null, 'x.bin', 'Download unavailable: missing encryption context'],
    ['no file id', KEY, 'missing.bin', 'No blob recorded for this file'],
    ['no blob', KEY, 'gone.bin', 'Blob not found'],
  ])('%s fails', async (_n, key, path, message) => {
    await expect(downloadWorkspaceFile('ws', path, key, source)).rejects.toThrow(message);
  });

  it('clicks a link named after the last segment', async () => {
    const clicked: string[] = [];
    const spy = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(`${this.download} ${this.getAttribute('href')}`);
    });
    vi.useFakeTimers();
    try {
      await downloadWorkspaceFile('ws', 'a/b/data.bin', KEY, source);
      expect(clicked).toEqual(['data.bin blob:test/0']);
      expect(document.querySelector('a')).toBeNull();
      expect(revoked).toEqual([]);
      vi.runAllTimers();
      expect(revoked).toEqual(['blob:test/0']);
    } finally {
      vi.useRealTimers();
      spy.mockRestore();
    }
  });
});
