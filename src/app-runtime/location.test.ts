import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SET_LOCATION_WARNING, createLocation } from './location.ts';

function setup(embedded = true) {
  const posted: unknown[] = [];
  const warn = vi.fn();
  const error = vi.fn();
  const history = {
    replaceState: vi.fn(),
    pushState: vi.fn(),
  } as unknown as History;
  const loc = createLocation({
    embedded,
    post: (m) => posted.push(m),
    history,
    setTimeout: (fn, ms) => setTimeout(fn, ms) as unknown as number,
    clearTimeout: (id) => clearTimeout(id),
    console: { warn, error },
  });
  return { loc, posted, warn, error, history };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('setLocation', () => {
  it('coalesces three replaces within 100 ms into one message with the last path', () => {
    const { loc, posted } = setup();
    loc.setLocation('/a');
    vi.advanceTimersByTime(40);
    loc.setLocation('/b');
    vi.advanceTimersByTime(40);
    loc.setLocation('/c');
    expect(posted).toEqual([]);
    vi.advanceTimersByTime(200);
    expect(posted).toEqual([{ type: 'tq-location', path: '/c', push: false }]);
  });

  it('sends a push at once and drops the pending replace', () => {
    const { loc, posted } = setup();
    loc.setLocation('/a');
    loc.setLocation('/b', { push: true });
    expect(posted).toEqual([{ type: 'tq-location', path: '/b', push: true }]);
    vi.advanceTimersByTime(1000);
    expect(posted).toHaveLength(1);
  });

  it('starts a new window after a sent replace', () => {
    const { loc, posted } = setup();
    loc.setLocation('/a');
    vi.advanceTimersByTime(150);
    loc.setLocation('/b');
    vi.advanceTimersByTime(150);
    expect(posted.map((m) => (m as { path: string }).path)).toEqual(['/a', '/b']);
  });

  it.each([
    ['a relative path', 'a/b'],
    ['a path with a line break', '/a\nb'],
    ['a path of 2,049 characters', '/' + 'x'.repeat(2048)],
    ['not text', 42],
  ])('ignores %s with the warning', (_name, path) => {
    const { loc, posted, warn } = setup();
    loc.setLocation(path as string);
    vi.advanceTimersByTime(500);
    expect(posted).toEqual([]);
    expect(warn).toHaveBeenCalledWith(SET_LOCATION_WARNING);
  });

  it('accepts a path of exactly 2,048 characters', () => {
    const { loc, posted } = setup();
    const path = '/' + 'x'.repeat(2047);
    loc.setLocation(path, { push: true });
    expect(posted).toEqual([{ type: 'tq-location', path, push: true }]);
  });

  it('sends nothing outside a frame and leaves the history alone', () => {
    const { loc, posted, history } = setup(false);
    const original = history.pushState;
    loc.setLocation('/a', { push: true });
    loc.setLocation('/b');
    vi.advanceTimersByTime(500);
    expect(posted).toEqual([]);
    expect(history.pushState).toBe(original);
  });

  it('turns the page\'s own pushes into replaces once patched', () => {
    const { loc, history } = setup();
    loc.setLocation('/a');
    history.pushState({ n: 1 }, '', '/next');
    expect(history.replaceState).toHaveBeenCalledWith({ n: 1 }, '', '/next');
  });
});

describe('locations from the shell', () => {
  it('delivers a location that came before any listener to the first listener', () => {
    const { loc } = setup();
    loc.receive('/from-shell');
    const first = vi.fn();
    loc.onLocation(first);
    expect(first).toHaveBeenCalledWith('/from-shell');
  });

  it('does not replay it once the app has set its own location', () => {
    const { loc } = setup();
    loc.receive('/from-shell');
    loc.setLocation('/mine');
    const late = vi.fn();
    loc.onLocation(late);
    expect(late).not.toHaveBeenCalled();
  });

  it('passes each valid location to every listener in order, past one that throws', () => {
    const { loc, error } = setup();
    const calls: string[] = [];
    loc.onLocation(() => {
      throw new Error('boom');
    });
    loc.onLocation((p) => calls.push('second ' + p));
    loc.receive('/x');
    loc.receive('not rooted');
    expect(calls).toEqual(['second /x']);
    expect(error).toHaveBeenCalledWith('[tq] onLocation listener threw:', expect.any(Error));
  });

  it('stops calling a removed listener', () => {
    const { loc } = setup();
    const listener = vi.fn();
    const off = loc.onLocation(listener);
    off();
    loc.receive('/x');
    expect(listener).not.toHaveBeenCalled();
  });
});
