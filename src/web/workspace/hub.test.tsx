// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import * as Y from 'yjs';
import { Awareness } from 'y-protocols/awareness';
import { appSyncHubOf, hubHolds, makeHub, type HubClient, type WorkspaceHub } from './hub.ts';
import { useHub } from './context.tsx';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

/** A client that opens one document per path and counts the holds still out. */
function fakeClient(name: string) {
  const docs = new Map<string, Y.Doc>();
  const presence = new Map<string, Awareness>();
  const holds = new Map<string, number>();
  const calls: string[] = [];
  const open = (path: string) => {
    let d = docs.get(path);
    if (!d) docs.set(path, (d = new Y.Doc()));
    return d;
  };
  const client: HubClient = {
    subscribeFile: (path) => (calls.push(`${name}:subscribe:${path}`), open(path).getText('content')),
    subscribeFileAwareness: (path) => {
      calls.push(`${name}:presence:${path}`);
      let a = presence.get(path);
      if (!a) presence.set(path, (a = new Awareness(open(path))));
      return a;
    },
    onFileExternal: (listener) => {
      calls.push(`${name}:external`);
      listener('x.md');
      return () => {};
    },
    holdFile: (path) => {
      holds.set(path, (holds.get(path) ?? 0) + 1);
      let held = true;
      return {
        text: open(path).getText('content'),
        release: () => {
          if (held) holds.set(path, holds.get(path)! - 1);
          held = false;
        },
      };
    },
    fileAwareness: (path) => presence.get(path) ?? null,
  };
  return { client, calls, holds, docs };
}

describe('the hub', () => {
  it('holds the workspace document and exactly the three file calls', () => {
    const doc = new Y.Doc();
    const hub = makeHub(doc, () => fakeClient('a').client);
    expect(Object.keys(hub).sort()).toEqual(['doc', 'onFileExternal', 'subscribeFile', 'subscribeFileAwareness']);
    expect(hub.doc).toBe(doc);
  });

  it('forwards each call to the client current at call time', () => {
    const a = fakeClient('a');
    const b = fakeClient('b');
    let current = a.client;
    const hub = makeHub(new Y.Doc(), () => current);
    const seen: string[] = [];
    hub.subscribeFile('p.md');
    current = b.client;
    const text = hub.subscribeFile('p.md');
    const aw = hub.subscribeFileAwareness('p.md');
    hub.onFileExternal((p) => seen.push(p));
    expect(a.calls).toEqual(['a:subscribe:p.md']);
    expect(b.calls).toEqual(['b:subscribe:p.md', 'b:presence:p.md', 'b:external']);
    expect(text.doc).toBe(b.docs.get('p.md'));
    expect(aw.doc).toBe(b.docs.get('p.md'));
    expect(seen).toEqual(['x.md']);
  });

  it("lends its client's counted holds to the panes that take them", () => {
    const a = fakeClient('a');
    const b = fakeClient('b');
    let current = a.client;
    const hub = makeHub(new Y.Doc(), () => current);
    const holds = hubHolds(hub);
    const first = holds.holdFile('p.md');
    current = b.client;
    const second = holds.holdFile('p.md');
    expect([a.holds.get('p.md'), b.holds.get('p.md')]).toEqual([1, 1]);
    first.release();
    first.release();
    second.release();
    expect([a.holds.get('p.md'), b.holds.get('p.md')]).toEqual([0, 0]);
    expect(holds.fileAwareness('q.md')).toBeNull();
    const aw = hub.subscribeFileAwareness('q.md');
    expect(holds.fileAwareness('q.md')).toBe(aw);
  });

  it('gives a plain hub holds that keep what it subscribed', () => {
    const c = fakeClient('plain');
    const plain: WorkspaceHub = { doc: new Y.Doc(), subscribeFile: c.client.subscribeFile, subscribeFileAwareness: c.client.subscribeFileAwareness, onFileExternal: c.client.onFileExternal };
    const holds = hubHolds(plain);
    const hold = holds.holdFile('p.md');
    expect(hold.text.doc).toBe(c.docs.get('p.md'));
    hold.release();
    expect(c.docs.get('p.md')!.isDestroyed).toBe(false);
    expect(holds.fileAwareness('p.md')).toBe(c.client.subscribeFileAwareness('p.md'));
    expect(c.calls).toEqual(['plain:subscribe:p.md', 'plain:presence:p.md', 'plain:presence:p.md']);
  });

  it("gives an app's frame counted holds over the view's hub, and keeps an object that has its own", () => {
    const c = fakeClient('a');
    const hub = makeHub(new Y.Doc(), () => c.client);
    const app = appSyncHubOf(hub);
    expect(app.doc).toBe(hub.doc);
    app.holdFile('p.md').release();
    app.holdFile('p.md');
    expect(c.holds.get('p.md')).toBe(1);
    const own = { doc: new Y.Doc(), ...c.client };
    expect(appSyncHubOf(own)).toBe(own);
  });
});

describe('useHub', () => {
  let root: Root | null = null;
  afterEach(() => {
    act(() => root?.unmount());
    root = null;
  });

  it('keeps one hub per workspace document while the sync client object changes', () => {
    const seen: WorkspaceHub[] = [];
    function Probe({ sync }: { sync: HubClient & { doc: Y.Doc } }) {
      seen.push(useHub(sync));
      return null;
    }
    const doc = new Y.Doc();
    const a = fakeClient('a');
    const b = fakeClient('b');
    root = createRoot(document.createElement('div'));
    act(() => root!.render(<Probe sync={{ ...a.client, doc }} />));
    act(() => root!.render(<Probe sync={{ ...b.client, doc }} />));
    expect(seen[1]).toBe(seen[0]);
    seen[1].subscribeFile('p.md');
    expect(b.calls).toEqual(['b:subscribe:p.md']);
    expect(a.calls).toEqual([]);
    const other = new Y.Doc();
    act(() => root!.render(<Probe sync={{ ...b.client, doc: other }} />));
    expect(seen[2]).not.toBe(seen[0]);
    expect(seen[2].doc).toBe(other);
  });
});
