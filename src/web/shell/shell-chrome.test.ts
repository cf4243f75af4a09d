import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { getShellNudge, onShellChrome, onShellNudge, resizedWidth, setShellChrome, setShellNudge } from './shell-chrome';
import { sameLayout } from './shell-status';

let events: string[] = [];
const stops: (() => void)[] = [];
beforeEach(() => {
  (globalThis as any).window ??= new EventTarget();
  events = [];
  stops.push(onShellChrome(() => events.push('chrome')), onShellNudge(() => events.push('nudge')));
});
afterEach(() => {
  while (stops.length) stops.pop()!();
  setShellNudge(null);
  setShellChrome(null);
});

describe('shell nudge', () => {
  it.each<[string, unknown, unknown]>([
    ['right 1000 becomes 400', { right: 1000, bottom: 12.6 }, { right: 400, bottom: 13 }],
    ['negative clamps to 0', { right: -5, bottom: 3 }, { right: 0, bottom: 3 }],
    ['a missing side counts as 0', { bottom: 20 }, { right: 0, bottom: 20 }],
    ['a non-finite side counts as 0', { right: Infinity, bottom: 5 }, { right: 0, bottom: 5 }],
    ['neither side finite clears it', { right: NaN, bottom: '10' }, null],
    ['not an object clears it', 42, null],
  ])('%s', (_n, value, expected) => {
    setShellNudge({ right: 1, bottom: 1 });
    setShellNudge(value);
    expect(getShellNudge()).toEqual(expected);
  });

  it('the same nudge twice announces once', () => {
    setShellNudge({ right: 5, bottom: 5 });
    setShellNudge({ right: 5.2, bottom: 4.8 });
    expect(events.filter((e) => e === 'nudge')).toHaveLength(1);
  });
});

describe('shell chrome', () => {
  it('setting the same chrome twice announces once', () => {
    const f = { size: 44, inset: { right: 14, bottom: 16 } };
    setShellChrome(f);
    setShellChrome({ size: 44, inset: { right: 14, bottom: 16 } });
    setShellChrome(null);
    expect(events).toEqual(['chrome', 'chrome']);
  });
});

describe('pane resizing', () => {
  it.each<[string, 'left' | 'right', number, number, number, number]>([
    ['left far right stops at 400', 'left', 264, 100, 900, 400],
    ['left far left stops at 180', 'left', 264, 300, 0, 180],
    ['left in range', 'left', 264, 100, 150, 314],
    ['right grows when dragged left', 'right', 360, 800, 700, 460],
    ['right stops at 600', 'right', 360, 800, 0, 600],
    ['right stops at 260', 'right', 360, 100, 900, 260],
  ])('%s', (_n, side, w, sx, x, expected) => {
    expect(resizedWidth(side, w, sx, x)).toBe(expected);
  });
});

describe('sameLayout', () => {
  const f = () => {};
  it.each<[string, any, any, boolean]>([
    ['identical members', { leftWidth: 264, onToggleLeft: f }, { leftWidth: 264, onToggleLeft: f }, true],
    ['a new callback', { onToggleLeft: f }, { onToggleLeft: () => {} }, false],
    ['a member more', { leftWidth: 264 }, { leftWidth: 264, isDragging: false }, false],
    ['null and a layout', null, {}, false],
  ])('%s', (_n, a, b, expected) => {
    expect(sameLayout(a, b)).toBe(expected);
  });
});
