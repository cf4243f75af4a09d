import { JSDOM } from 'jsdom';
import { describe, expect, it, vi } from 'vitest';
import { installLogBridge, logText } from './log-bridge.ts';

function setup() {
  const dom = new JSDOM('<!doctype html><body></body>');
  const printed: unknown[][] = [];
  const con = {
    log: (...a: unknown[]) => printed.push(['log', ...a]),
    info: (...a: unknown[]) => printed.push(['info', ...a]),
    warn: (...a: unknown[]) => printed.push(['warn', ...a]),
    error: (...a: unknown[]) => printed.push(['error', ...a]),
    debug: (...a: unknown[]) => printed.push(['debug', ...a]),
  } as unknown as Console;
  const posted: Record<string, unknown>[] = [];
  installLogBridge({ win: dom.window as unknown as Window, console: con, post: (m) => posted.push(m as never), now: () => 1234 });
  return { dom, con, printed, posted };
}

describe('log bridge', () => {
  it('relays 500 lines, mutes the 501st and relays nothing after, while the console prints every one', () => {
    const { con, printed, posted } = setup();
    for (let i = 1; i <= 502; i++) con.log('line', i);
    expect(printed).toHaveLength(502);
    expect(posted).toHaveLength(501);
    expect(posted[499]).toEqual({ type: 'tq-app-log', level: 'log', text: 'line 500', at: 1234 });
    expect(posted[500]).toEqual({ type: 'tq-app-log', level: 'log', text: 'line 501', at: 1234, muted: true });
  });

  it.each(['log', 'info', 'warn', 'error', 'debug'] as const)('relays console.%s with its level', (level) => {
    const { con, posted } = setup();
    con[level]('hello', 'there');
    expect(posted).toEqual([{ type: 'tq-app-log', level, text: 'hello there', at: 1234 }]);
  });

  it('cuts a text to 2,000 characters', () => {
    const { con, posted } = setup();
    con.log('y'.repeat(5000));
    expect((posted[0].text as string).length).toBe(2000);
  });

  it('relays uncaught errors with their place and unhandled rejections, within the same limit', () => {
    const { dom, con, posted } = setup();
    const w = dom.window;
    w.dispatchEvent(new w.ErrorEvent('error', { message: 'Uncaught TypeError: x is undefined', filename: 'tqapp://h/app.js', lineno: 7 }));
    w.dispatchEvent(new w.ErrorEvent('error', { message: 'no place' }));
    const rejection = new w.Event('unhandledrejection') as Event & { reason?: unknown };
    rejection.reason = new Error('late');
    w.dispatchEvent(rejection);
    expect(posted.map((m) => [m.level, m.text])).toEqual([
      ['error', 'Uncaught TypeError: x is undefined (tqapp://h/app.js:7)'],
      ['error', 'no place'],
      ['error', 'Unhandled rejection: Error: late'],
    ]);
    for (let i = 0; i < 600; i++) con.log(i);
    expect(posted).toHaveLength(501);
    expect(posted[500].muted).toBe(true);
  });

  it('keeps printing when posting fails', () => {
    const printed: unknown[] = [];
    const con = { log: (...a: unknown[]) => printed.push(a) } as unknown as Console;
    const dom = new JSDOM('');
    installLogBridge({
      win: dom.window as unknown as Window,
      console: con,
      post: () => {
        throw new Error('gone');
      },
      now: Date.now,
    });
    expect(() => con.log('still here')).not.toThrow();
    expect(printed).toEqual([['still here']]);
  });
});

describe('logText', () => {
  const cyclic: Record<string, unknown> = {};
  cyclic.self = cyclic;
  it.each([
    ['a string as it is', 'plain', 'plain'],
    ['an error as name and message', new TypeError('bad'), 'TypeError: bad'],
    ['a big integer', 12n, '12'],
    ['a symbol', Symbol('s'), 'Symbol(s)'],
    ['an object as JSON', { a: [1, 2] }, '{"a":[1,2]}'],
    ['undefined by its plain form', undefined, 'undefined'],
    ['a function by its plain form', vi.fn, String(vi.fn)],
    ['a cycle by its plain form', cyclic, '[object Object]'],
    ['null as JSON', null, 'null'],
  ])('%s', (_name, value, expected) => {
    expect(logText(value)).toBe(expected);
  });
});
