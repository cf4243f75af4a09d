import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Autosave, AUTOSAVE_DELAY_MS, SAVE_STATUS_LABEL, type SaveStatus } from './autosave.ts';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function harness() {
  const statuses: SaveStatus[] = [];
  const log: string[] = [];
  const a = new Autosave({ onStatus: (s) => statuses.push(s), onSaved: () => log.push('onSaved') });
  let fail = false;
  let gate: Promise<void> | null = null;
  const save = (name: string) => async () => {
    log.push('save ' + name);
    if (gate) await gate;
    if (fail) throw new Error('offline');
  };
  return {
    a,
    statuses,
    log,
    save,
    failNext: () => (fail = true),
    hold() {
      let release!: () => void;
      gate = new Promise<void>((r) => (release = r));
      return () => {
        gate = null;
        release();
      };
    },
  };
}

describe('Autosave', () => {
  it('typing then waiting: Unsaved, Saving…, Saved, one save', async () => {
    const h = harness();
    h.a.change(h.save('a'));
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS - 1);
    expect(h.log).toEqual([]);
    h.a.change(h.save('a'));
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(h.statuses.map((s) => SAVE_STATUS_LABEL[s])).toEqual(['Unsaved', 'Saving…', 'Saved']);
    expect(h.log).toEqual(['save a', 'onSaved']);
  });

  it('Mod-s right after typing saves at once and no second save follows', async () => {
    const h = harness();
    h.a.change(h.save('a'));
    await h.a.saveNow(h.save('a'));
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS * 3);
    expect(h.log).toEqual(['save a', 'onSaved']);
    expect(h.a.status).toBe('saved');
  });

  it('a failed save leaves the file unsaved and the next change tries again', async () => {
    const h = harness();
    h.failNext();
    h.a.change(h.save('a'));
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect([h.a.status, h.log]).toEqual(['dirty', ['save a']]);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS * 3);
    expect(h.log).toEqual(['save a']);
  });

  it('leaving with a save pending saves at once; leaving with none saves nothing', async () => {
    const h = harness();
    await h.a.flush();
    expect(h.log).toEqual([]);
    h.a.change(h.save('first.md'));
    await h.a.flush();
    expect(h.log).toEqual(['save first.md', 'onSaved']);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(h.log).toEqual(['save first.md', 'onSaved']);
  });

  it('a change during a save keeps the file unsaved until its own save', async () => {
    const h = harness();
    h.a.change(h.save('a'));
    const release = h.hold();
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    h.a.change(h.save('a'));
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.a.status).toBe('dirty');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(h.a.status).toBe('saved');
    expect(h.log.filter((l) => l.startsWith('save'))).toEqual(['save a', 'save a']);
  });
});
