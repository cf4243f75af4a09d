import { JSDOM } from 'jsdom';
import { describe, expect, it } from 'vitest';
import { mirrorLocalStorage, type StorageTransport } from './local-storage.ts';

/** A frame with its own storage, and a host that records what it is handed. */
function frame(hostHas: string | null, session: Record<string, string> = {}) {
  const dom = new JSDOM('<!doctype html><p>app</p>', { url: 'https://frame.test/' });
  const win = dom.window as unknown as Window & typeof globalThis;
  for (const [k, v] of Object.entries(session)) win.localStorage.setItem(k, v);
  const saves: { json: unknown; now: boolean }[] = [];
  const transport: StorageTransport = {
    load: () => hostHas,
    save: (json, now) => saves.push({ json: JSON.parse(json), now }),
  };
  mirrorLocalStorage(win, transport);
  return { win, saves, storage: win.localStorage, tick: () => new Promise((r) => setTimeout(r, 0)) };
}

describe('mirrorLocalStorage', () => {
  it.each([
    ['the host has items: an empty session copy is filled before the app runs', '{"count":"2","name":"Ada"}', { count: '2', name: 'Ada' }],
    ['the host has none', null, {}],
    ['the host answers something that is not items', '["x"]', {}],
    ['the host answers broken JSON', '{', {}],
    ['values that are not texts are left out', '{"a":"1","b":2}', { a: '1' }],
  ])('%s', async (_n, hostHas, expected) => {
    const f = frame(hostHas);
    expect({ ...f.storage }).toEqual(expected);
    await f.tick();
    expect(f.saves).toEqual([]);
  });

  it('a reload in the same session keeps the session copy and brings the host up to it', async () => {
    const f = frame('{"count":"1"}', { count: '5' });
    expect(f.storage.getItem('count')).toBe('5');
    await f.tick();
    expect(f.saves).toEqual([{ json: { count: '5' }, now: false }]);
  });

  it('hands the host the whole storage after each task that changed it, once per task', async () => {
    const f = frame('{"keep":"k"}');
    f.storage.setItem('a', '1');
    f.storage.setItem('b', '2');
    f.storage.removeItem('keep');
    await f.tick();
    expect(f.saves).toEqual([{ json: { a: '1', b: '2' }, now: false }]);
    f.storage.setItem('a', '1');
    await f.tick();
    expect(f.saves).toHaveLength(1);
    f.storage.clear();
    await f.tick();
    expect(f.saves[1]).toEqual({ json: {}, now: false });
  });

  it('leaves sessionStorage alone, and catches items set as properties when the page goes', async () => {
    const f = frame(null);
    f.win.sessionStorage.setItem('s', '1');
    await f.tick();
    expect(f.saves).toEqual([]);
    (f.storage as unknown as Record<string, string>).direct = 'yes';
    f.win.dispatchEvent(new f.win.Event('pagehide'));
    expect(f.saves).toEqual([{ json: { direct: 'yes' }, now: true }]);
  });
});
