import { describe, expect, it } from 'vitest';
import {
  assertSafePath,
  isReservedPath,
  isTooLargeForOneChange,
  matchesWorkspace,
  openSeatSession,
  runOp,
} from './ops.ts';

describe('path checks shared by both runners', () => {
  it.each([
    ['notes/a.md', null],
    ['a..b/c', null],
    ['file..', null],
    ['./x', null],
    ['a//b', null],
    ['back\\slash', null],
    ['', 'path required'],
    [42, 'path required'],
    [undefined, 'path required'],
    ['/etc/passwd', 'invalid path'],
    ['a/../b', 'invalid path'],
    ['..', 'invalid path'],
    ['a/..', 'invalid path'],
  ])('assertSafePath(%j)', (path, error) => {
    if (error) expect(() => assertSafePath(path)).toThrow(new Error(error));
    else expect(assertSafePath(path)).toBe(path);
  });

  it.each([
    ['installed.json', true],
    ['any/folder/installed.json', true],
    ['_tqApps/notes/installed.json', true],
    ['_tqApps/notes/code/1.0.0/index.html', true],
    ['_tqApps/notes/code/draft/tq.json', true],
    ['_tq', true],
    ['_tq/settings.json', true],
    ['_tqApps/notes/data/entries.json', false],
    ['_tqApps/notes/draft-data/x.json', false],
    ['_tqx/file', false],
    ['my-installed.json', false],
    ['notes/a.md', false],
    ['_tqApps/code/x', false],
  ])('isReservedPath(%j) is %s', (path, reserved) => {
    expect(isReservedPath(path)).toBe(reserved);
  });

  it('refuses a write of 16,773,120 bytes and takes one byte less', () => {
    expect(isTooLargeForOneChange(16_773_120)).toBe(true);
    expect(isTooLargeForOneChange(16_773_119)).toBe(false);
  });

  it.each([
    ['ws-1', { id: 'ws-1', name: 'Other' }, true],
    ['home', { id: 'ws-2', name: 'Home' }, true],
    ['HOME', { id: 'ws-2', name: 'home' }, true],
    ['ws-1', { id: 'WS-1', name: 'x' }, false],
    ['Home', { id: 'ws-3' }, false],
  ])('matchesWorkspace(%j, %j) is %s', (selector, ws, expected) => {
    expect(matchesWorkspace(selector, ws)).toBe(expected);
  });
});

describe('runOp', () => {
  it('sends loopback ops to the desktop transport unchanged', async () => {
    const calls: unknown[] = [];
    const data = await runOp({ mode: 'loopback' }, null, 'list', { workspace: 'Home' }, async (op, args) => {
      calls.push([op, args]);
      return { paths: ['a'] };
    });
    expect(data).toEqual({ paths: ['a'] });
    expect(calls).toEqual([['list', { workspace: 'Home' }]]);
  });

  it('sends seat ops to the session and never to the desktop', async () => {
    const session = { run: async (op: string) => ({ ran: op }), end: async () => {} };
    const target = { mode: 'seat' as const, seatName: 's', cred: {} as never };
    const loopback = async () => {
      throw new Error('loopback must not be used in seat mode');
    };
    await expect(runOp(target, session, 'app-ls', {}, loopback)).resolves.toEqual({ ran: 'app-ls' });
  });

  it('a seat session connects nothing until an op needs it, and checks arguments before any request', async () => {
    const requests: string[] = [];
    const realFetch = globalThis.fetch;
    globalThis.fetch = (async (input: string) => {
      requests.push(String(input));
      throw new Error('no network in this test');
    }) as typeof fetch;
    try {
      const session = openSeatSession({ v: 1, api: 'http://127.0.0.1:1', workspaceId: 'ws', token: 'tqs_t', identity: {} as never });
      await expect(session.run('read', {})).rejects.toThrow('path required');
      await expect(session.run('write', { path: '_tq/x', content: '' })).rejects.toThrow(/^reserved path/);
      await expect(session.run('nope', {})).rejects.toThrow('unknown op: nope');
      await expect(session.end()).resolves.toBeUndefined();
      expect(requests).toEqual([]);
    } finally {
      globalThis.fetch = realFetch;
    }
  });
});
