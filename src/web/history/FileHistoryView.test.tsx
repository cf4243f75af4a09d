// @vitest-environment jsdom
import '../apps/test-realm.ts';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import { generateIdentity, newSymmetricKey, sodiumReady, toBase64, type Identity } from '../../shared/crypto.ts';
import { E2EE_KIND_UPDATE, E2EE_KIND_UPDATE_SIGNED, sealEnvelope, sealFrame, sealSignedFrame } from '../../shared/e2ee-protocol.ts';
import { FILE_CONTENT_KEY } from '../../shared/workspace-meta.ts';
import type { WorkspaceKeyValue } from '../workspace/context.tsx';
import { FileHistoryView, NO_HISTORY_MESSAGE, type HistoryService } from './FileHistoryView.tsx';
import type { StoredHistoryFrame } from './replay.ts';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

let key: Uint8Array;
let ann: Identity;
let eve: Identity;
beforeAll(async () => {
  await sodiumReady();
  key = newSymmetricKey();
  ann = generateIdentity();
  eve = generateIdentity();
});

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = '';
});

type Step = { text: string; by?: 'ann' | 'eve' | 'unsigned' | 'broken'; at?: string };

/** Frames of a file that went through the given texts, each a minimal edit sealed by its author. */
function history(fileId: string, steps: Step[]): StoredHistoryFrame[] {
  const doc = new Y.Doc();
  const t = doc.getText(FILE_CONTENT_KEY);
  return steps.map((s, i) => {
    const sv = Y.encodeStateVector(doc);
    doc.transact(() => {
      t.delete(0, t.length);
      t.insert(0, s.text);
    });
    const update = Y.encodeStateAsUpdate(doc, sv);
    const by = s.by ?? 'ann';
    let kind = E2EE_KIND_UPDATE_SIGNED;
    let sealed: Uint8Array;
    if (by === 'unsigned') {
      kind = E2EE_KIND_UPDATE;
      sealed = sealFrame(key, fileId, update);
    } else if (by === 'broken') {
      const env = sealEnvelope(ann, fileId, kind, update);
      env[env.length - 1] ^= 1;
      sealed = sealFrame(key, fileId, env);
    } else {
      sealed = sealSignedFrame(key, fileId, kind, update, by === 'ann' ? ann : eve);
    }
    return { seq: i + 1, at: s.at, kind, blob: toBase64(sealed) };
  });
}

function service(frames: StoredHistoryFrame[] | Error, participants: unknown[] | Error = [{ signPublicKey: toBase64(ann.sign.publicKey), name: 'Ann' }]) {
  const calls: string[] = [];
  const s: HistoryService = {
    getFileHistory: async (ws, id) => {
      calls.push(`history ${ws} ${id}`);
      if (frames instanceof Error) throw frames;
      return { frames };
    },
    listWorkspaceKeys: async (ws) => {
      calls.push(`keys ${ws}`);
      if (participants instanceof Error) throw participants;
      return { participants };
    },
  };
  return { s, calls };
}

const ENC: WorkspaceKeyValue = { orgKey: new Uint8Array(0), fileId: (p) => (p === 'new.md' ? undefined : 'id-' + p) };

async function show(svc: HistoryService, path = 'notes.md') {
  const restored: string[] = [];
  const host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  const enc = { ...ENC, orgKey: key };
  await act(async () => root!.render(<FileHistoryView wsId="w1" path={path} enc={enc} service={svc} onRestore={(t) => restored.push(t)} />));
  // The load resolves over a few microtasks.
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
  return { host, restored };
}

const buttons = (host: Element) => [...host.querySelectorAll('button')];
const byText = (host: Element, text: string) => buttons(host).find((b) => b.textContent === text);
const shownText = (host: Element) => host.querySelector('[data-testid="version-text"]')?.textContent;

describe('FileHistoryView', () => {
  it('lists versions newest first, with unknown authors and unreadable frames counted', async () => {
    const frames = history('id-notes.md', [
      { text: 'one', at: '2026-12-01T10:00:00Z' },
      { text: 'one two', by: 'unsigned' },
      { text: 'one two three', by: 'broken' },
    ]);
    const { s, calls } = service(frames);
    const { host } = await show(s);
    expect(calls.sort()).toEqual(['history w1 id-notes.md', 'keys w1']);
    expect(host.textContent).toContain('2 versions · 1 unreadable');
    const list = [...host.querySelectorAll('ul[aria-label="Versions"] button')].map((b) => b.textContent);
    expect(list).toEqual(['#2Unknown author', new Date('2026-12-01T10:00:00Z').toLocaleString() + 'Ann']);
    expect(host.textContent).toContain('Latest version');
    expect(shownText(host)).toBe('one two');
  });

  it('selects the oldest of three, shows it read-only and restores its text', async () => {
    const { s } = service(history('id-notes.md', [{ text: 'v1' }, { text: 'v2' }, { text: 'v3' }]));
    const { host, restored } = await show(s);
    expect(byText(host, 'Restore this version')).toBeUndefined();
    const oldest = [...host.querySelectorAll('ul[aria-label="Versions"] button')].at(-1) as HTMLButtonElement;
    await act(async () => oldest.click());
    expect(host.textContent).toContain('Viewing an older version (read-only)');
    expect(shownText(host)).toBe('v1');
    const range = host.querySelector('input[type="range"]') as HTMLInputElement;
    expect([range.getAttribute('aria-label'), range.value, range.max]).toEqual(['Scrub through version history', '0', '2']);
    await act(async () => byText(host, 'Restore this version')!.click());
    expect(restored).toEqual(['v1']);
  });

  it('refuses to restore a version that holds unsigned or outside changes', async () => {
    const cases: [string, Step[], string][] = [
      ['unsigned', [{ text: 'a', by: 'unsigned' }, { text: 'ab' }], 'unsigned changes'],
      ['outside signer', [{ text: 'a', by: 'eve' }, { text: 'ab' }], 'outside this workspace'],
    ];
    for (const [name, steps, note] of cases) {
      const { s } = service(history('id-notes.md', steps));
      const { host, restored } = await show(s);
      const oldest = [...host.querySelectorAll('ul[aria-label="Versions"] button')].at(-1) as HTMLButtonElement;
      await act(async () => oldest.click());
      const restore = byText(host, 'Restore this version') as HTMLButtonElement;
      await act(async () => restore.click());
      expect([name, restore.disabled, restored, host.querySelector('[role="note"]')?.textContent?.includes(note)]).toEqual([name, true, [], true]);
      act(() => root?.unmount());
      root = null;
    }
  });

  it('a failed participant list leaves authors unknown and nothing restorable', async () => {
    const { s } = service(history('id-notes.md', [{ text: 'a' }, { text: 'b' }]), new Error('403: no'));
    const { host } = await show(s);
    expect(host.textContent).toContain('2 versions');
    expect(host.textContent).not.toContain('Ann');
    const oldest = [...host.querySelectorAll('ul[aria-label="Versions"] button')].at(-1) as HTMLButtonElement;
    await act(async () => oldest.click());
    expect((byText(host, 'Restore this version') as HTMLButtonElement).disabled).toBe(true);
    const note = host.querySelector('[role="note"]')?.textContent ?? '';
    expect(note).toContain('Couldn’t check who signed this version');
    expect(note).not.toContain('outside this workspace');
  });

  it('"Try again" after a failed participant list reads it again and lets the version be restored', async () => {
    let fail = true;
    const s: HistoryService = {
      getFileHistory: async () => ({ frames: history('id-notes.md', [{ text: 'a' }, { text: 'b' }]) }),
      listWorkspaceKeys: async () => {
        if (fail) throw new Error('503: busy');
        return { participants: [{ signPublicKey: toBase64(ann.sign.publicKey), name: 'Ann' }] };
      },
    };
    const { host, restored } = await show(s);
    const oldest = () => [...host.querySelectorAll('ul[aria-label="Versions"] button')].at(-1) as HTMLButtonElement;
    await act(async () => oldest().click());
    fail = false;
    await act(async () => byText(host, 'Try again')!.click());
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    await act(async () => oldest().click());
    await act(async () => byText(host, 'Restore this version')!.click());
    expect(restored).toEqual(['a']);
    expect(host.textContent).toContain('Ann');
  });

  it('one version: no scrubber, no restore; an empty version reads (empty)', async () => {
    const { s } = service(history('id-notes.md', [{ text: '' }]));
    const { host } = await show(s);
    expect(host.querySelector('input[type="range"]')).toBeNull();
    expect(byText(host, 'Restore this version')).toBeUndefined();
    expect(shownText(host)).toBe('(empty)');
  });

  it('blame names the author of each non-blank line', async () => {
    const { s } = service(history('id-notes.md', [{ text: 'hello\n\n' }, { text: 'hello\n\nworld', by: 'unsigned' }]));
    const { host } = await show(s);
    await act(async () => byText(host, 'Blame')!.click());
    const rows = [...host.querySelectorAll('[role="row"]')].map((r) => [...r.children].map((c) => c.textContent));
    expect(rows).toEqual([
      ['Ann', 'hello'],
      ['', ' '],
      ['Unknown author', 'world'],
    ]);
  });

  it.each([
    ['no file id', 'new.md', [] as StoredHistoryFrame[], NO_HISTORY_MESSAGE],
    ['the history call fails', 'notes.md', new Error('500: boom'), '500: boom'],
  ])('%s: shows the error in place of the panel', async (_name, path, frames, message) => {
    const { s, calls } = service(frames);
    const { host } = await show(s, path);
    expect(host.querySelector('[role="alert"]')?.textContent).toBe(message);
    if (path === 'new.md') expect(calls).toEqual([]);
  });

  it('a file whose id arrives after the view opened gets its history then', async () => {
    const { s, calls } = service(history('id-late.md', [{ text: 'one' }, { text: 'one two' }]));
    let known = false;
    const enc = { orgKey: key, fileId: (p: string) => (known ? 'id-' + p : undefined) };
    const host = document.createElement('div');
    document.body.appendChild(host);
    root = createRoot(host);
    const view = () => <FileHistoryView wsId="w1" path="late.md" enc={enc} service={s} onRestore={() => {}} />;
    await act(async () => root!.render(view()));
    expect(host.textContent).toContain(NO_HISTORY_MESSAGE);
    known = true;
    // The parent renders again when the workspace document changes.
    await act(async () => root!.render(view()));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(calls).toContain('history w1 id-late.md');
    expect(host.textContent).toContain('2 versions');
  });

  it('no frames: the synced-edits empty label', async () => {
    const { s } = service([]);
    const { host } = await show(s);
    expect(host.textContent).toContain('No synced edits recorded yet.');
  });
});
