import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DrainScheduler, DrainTimer, realClock, type DrainTarget } from './schedule.ts';

const S = 1000;
const MIN = 60 * S;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => vi.useRealTimers());

const six: DrainTarget[] = ['a', 'b', 'c', 'd', 'e', 'f'].map((id) => ({ id, name: id.toUpperCase() }));

function setup(opts: { list?: () => Promise<DrainTarget[]>; busy?: Set<string> } = {}) {
  const listings: number[] = [];
  const starts: { at: number; id: string }[] = [];
  let running: DrainTarget[] = [];
  const busy = opts.busy ?? new Set<string>();
  const sched = new DrainScheduler({
    clock: realClock,
    listWorkspaces: async () => {
      listings.push(Date.now());
      return opts.list ? opts.list() : six;
    },
    isBusy: (id) => busy.has(id),
    onRunning: (next) => {
      for (const w of next) if (!running.some((r) => r.id === w.id)) starts.push({ at: Date.now(), id: w.id });
      running = next;
    },
  });
  return { sched, listings, starts, busy, running: () => running.map((w) => w.id) };
}

/** Every running drain ends `ms` after it started, as a drain that connects at once ends after 15 s. */
function endDrainsAfter(t: ReturnType<typeof setup>, ms: number) {
  const startOf = (id: string) => t.starts.filter((x) => x.id === id).at(-1)!.at;
  return async (until: number) => {
    while (Date.now() < until) {
      for (const id of t.running()) if (Date.now() - startOf(id) >= ms) t.sched.drained(id);
      await vi.advanceTimersByTimeAsync(S);
    }
  };
}

describe('drain schedule', () => {
  it('six workspaces: first pair at 25 s, two at a time, next refill 5 minutes after the filling run', async () => {
    const t = setup();
    t.sched.enable();
    await vi.advanceTimersByTimeAsync(25 * S - 1);
    expect(t.listings).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.listings).toEqual([25 * S]);
    expect(t.running()).toEqual(['a', 'b']);
    const run = endDrainsAfter(t, 15 * S);
    await run(2 * MIN);
    expect(t.starts).toEqual([
      { at: 25 * S, id: 'a' }, { at: 25 * S, id: 'b' },
      { at: 40 * S, id: 'c' }, { at: 40 * S, id: 'd' },
      { at: 55 * S, id: 'e' }, { at: 55 * S, id: 'f' },
    ]);
    expect(t.running()).toEqual([]);
    await run(25 * S + 5 * MIN);
    expect(t.listings).toEqual([25 * S, 25 * S + 5 * MIN]);
    expect(t.running()).toEqual(['a', 'b']);
  });

  it('a workspace opened 5 s before a run postpones it by 10 s until 20 s have passed', async () => {
    const t = setup();
    t.sched.enable();
    await vi.advanceTimersByTimeAsync(20 * S);
    t.sched.setRoute('a');
    await vi.advanceTimersByTimeAsync(5 * S);
    expect(t.listings).toEqual([]);
    await vi.advanceTimersByTimeAsync(10 * S);
    expect(t.listings).toEqual([]);
    await vi.advanceTimersByTimeAsync(10 * S);
    expect(t.listings).toEqual([45 * S]);
    expect(t.running()).toEqual(['b', 'c']);
  });

  it('leaving the route stops postponing but the last routed workspace is still not drained', async () => {
    const t = setup();
    t.sched.enable();
    t.sched.setRoute('a');
    await vi.advanceTimersByTimeAsync(10 * S);
    t.sched.setRoute(null);
    await vi.advanceTimersByTimeAsync(15 * S);
    expect(t.listings).toEqual([25 * S]);
    expect(t.sched.queued().map((w) => w.id)).toEqual(['b', 'c', 'd', 'e', 'f']);
  });

  it('pinned and mounted workspaces are not drained; unpinned they join the next refill', async () => {
    const t = setup({ busy: new Set(['a', 'c']) });
    t.sched.enable();
    await vi.advanceTimersByTimeAsync(25 * S);
    expect(t.running()).toEqual(['b', 'd']);
    t.busy.add('d');
    t.sched.recompute();
    expect(t.running()).toEqual(['b', 'e']);
    for (const id of ['b', 'e', 'f', 'd']) t.sched.drained(id);
    t.busy.clear();
    await vi.advanceTimersByTimeAsync(5 * MIN);
    expect(t.sched.queued().map((w) => w.id)).toEqual(['a', 'b', 'c', 'd', 'e', 'f']);
  });

  it('a queued workspace that got a session does not hold up the next refill', async () => {
    const t = setup();
    t.sched.enable();
    await vi.advanceTimersByTimeAsync(25 * S);
    for (const id of ['a', 'b', 'c', 'd', 'e']) t.sched.drained(id);
    t.busy.add('f');
    t.sched.recompute();
    t.busy.clear();
    t.sched.setRoute('f');
    await vi.advanceTimersByTimeAsync(30 * S);
    t.sched.setRoute(null);
    await vi.advanceTimersByTimeAsync(5 * MIN);
    expect(t.listings).toHaveLength(2);
    expect(t.sched.queued().map((w) => w.id)).toEqual(['a', 'b', 'c', 'd', 'e']);
  });

  it('a refill while the round is unfinished does nothing; a failed listing keeps the queue', async () => {
    let fail = false;
    const t = setup({ list: async () => { if (fail) throw new Error('offline'); return six; } });
    t.sched.enable();
    await vi.advanceTimersByTimeAsync(25 * S);
    t.sched.online();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.listings).toHaveLength(1);
    for (const w of six) t.sched.drained(w.id);
    fail = true;
    t.sched.online();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.listings).toHaveLength(2);
    expect(t.sched.queued()).toEqual([]);
    fail = false;
    t.sched.online();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.running()).toEqual(['a', 'b']);
  });

  it('nothing runs before it is enabled', async () => {
    const t = setup();
    t.sched.online();
    await vi.advanceTimersByTimeAsync(10 * MIN);
    expect(t.listings).toEqual([]);
  });
});

describe('drain end', () => {
  const rows: { name: string; events: [number, 'up' | 'down' | 'off'][]; endAt: number }[] = [
    { name: 'never connects', events: [], endAt: 30 * S },
    { name: 'connects at 12 s', events: [[12 * S, 'up']], endAt: 27 * S },
    { name: 'drops at 20 s, connects again at 40 s', events: [[10 * S, 'up'], [20 * S, 'down'], [40 * S, 'up']], endAt: 45 * S },
    { name: 'connects at 5 s, drops at 10 s', events: [[5 * S, 'up'], [10 * S, 'down']], endAt: 40 * S },
    { name: 'sync disabled at 3 s', events: [[3 * S, 'off']], endAt: 3 * S },
  ];
  it.each(rows)('$name', async ({ events, endAt }) => {
    const ends: number[] = [];
    const timer = new DrainTimer(realClock, () => ends.push(Date.now()));
    for (const [at, what] of events) {
      await vi.advanceTimersByTimeAsync(at - Date.now());
      if (what === 'off') timer.syncDisabled();
      else timer.setConnected(what === 'up');
    }
    await vi.advanceTimersByTimeAsync(60 * S);
    expect(ends).toEqual([endAt]);
  });

  it('a stopped timer never reports', async () => {
    const onDrained = vi.fn();
    new DrainTimer(realClock, onDrained).stop();
    await vi.advanceTimersByTimeAsync(60 * S);
    expect(onDrained).not.toHaveBeenCalled();
  });
});
