// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { decodeAgentCredential, encodeAgentCredential } from '../../shared/agent-seat.ts';
import { generateIdentity, initCrypto, publicIdentity, type Identity } from '../../shared/crypto.ts';
import { makeWorkspaceKeyGrant, openWorkspaceKeyGrant } from '../../shared/e2ee-keys.ts';
import { AgentSeatsPanel, type SeatUi } from './AgentSeatsPanel.tsx';
import { buildSeatFile, cliInstallLine, mcpInstallLine, seatApiBase, seatFileName, timeAgo } from './seat-file.ts';
import { grantSeatKey, mintSeat, NO_SEAT_KEYS, type SeatApi, type SeatDeps } from './seat-actions.ts';

(globalThis as Record<string, unknown>).IS_REACT_ACT_ENVIRONMENT = true;

beforeAll(async () => {
  await initCrypto();
});

const WS = 'ws-1';
const SELF = 'user-self';
const flush = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

function makeDeps(over: Partial<SeatApi> = {}, opts: { identity?: Identity | null; keyReady?: boolean; api?: string } = {}) {
  const own = opts.identity === undefined ? generateIdentity() : opts.identity;
  const wsKey = new Uint8Array(32).fill(7);
  const sent: { create?: any; grants: any[] } = { grants: [] };
  const api: SeatApi = {
    listAgentSeats: vi.fn(async () => ({ seats: [] })),
    createAgentSeat: vi.fn(async (_ws, body) => {
      sent.create = body;
      return { seat: { id: 'seat-1', name: body.name, userId: 'seat-user', workspaceId: WS, tokenPrefix: 'tqs_ab', hasKey: false }, token: 'tqs_secret-token' };
    }),
    putWorkspaceKeyGrants: vi.fn(async (_ws, grants) => {
      sent.grants.push(...grants);
      return { stored: grants.length };
    }),
    listWorkspaceKeys: vi.fn(async () => ({ participants: [] })),
    revokeAgentSeat: vi.fn(async () => ({})),
    ...over,
  };
  const deps: SeatDeps = {
    api,
    crypto: {
      initCrypto,
      loadIdentity: async () => own,
      resolveWorkspaceKey: async () => (opts.keyReady === false ? { kind: 'waiting' } : { kind: 'ready', wsKey }),
      generateIdentity,
      publicIdentity,
      makeWorkspaceKeyGrant,
      encodeAgentCredential,
    },
    apiBase: () => opts.api ?? 'https://svc.example',
  };
  return { deps, api, sent, wsKey, own };
}

describe('minting a seat', () => {
  it('the seat file carries a credential that decodes to the minted seat, whose grant opens to the workspace key', async () => {
    const { deps, sent, wsKey } = makeDeps();
    let shown: string | null = null;
    const result = await mintSeat(deps, { workspaceId: WS, selfUserId: SELF, name: 'Laptop agent' }, (_s, c) => (shown = c));
    expect(result.ok && result.grantError).toBe(null);
    const file = buildSeatFile({ seatName: 'Laptop agent', workspaceName: 'Home', workspaceId: WS, api: 'https://svc.example', credential: shown!, issuedAt: new Date(0) });
    const fromFile = file.split('\n')[18];
    expect(fromFile).toBe(shown);
    const cred = decodeAgentCredential(fromFile);
    expect(cred).toMatchObject({ v: 1, api: 'https://svc.example', workspaceId: WS, token: 'tqs_secret-token' });
    // The private keys in the credential belong to the public keys the service was given.
    expect(publicIdentity(cred.identity)).toEqual({ boxPublicKey: sent.create.boxPublicKey, signPublicKey: sent.create.signPublicKey });
    expect(sent.grants).toHaveLength(1);
    expect(sent.grants[0].userId).toBe('seat-user');
    expect(openWorkspaceKeyGrant(cred.identity, sent.grants[0].wrappedKey, WS).wsKey).toEqual(wsKey);
  });

  it.each([
    ['a locked identity', { identity: null }, 'Your encryption identity is locked on this device. Unlock it, then try again.'],
    ['a workspace key not on this device', { keyReady: false }, 'You don’t hold this workspace’s key on this device yet, so you can’t hand it to a seat.'],
  ])('%s stops before anything is sent', async (_n, opts, message) => {
    const { deps, api } = makeDeps({}, opts);
    const onCredential = vi.fn();
    expect(await mintSeat(deps, { workspaceId: WS, selfUserId: SELF, name: 'x' }, onCredential)).toEqual({ ok: false, error: message });
    expect(api.createAgentSeat).not.toHaveBeenCalled();
    expect(onCredential).not.toHaveBeenCalled();
  });

  it('a refused creation shows the refusal unchanged', async () => {
    const { deps } = makeDeps({ createAgentSeat: vi.fn(async () => Promise.reject(new Error('403: {"error":"admins only"}'))) });
    expect(await mintSeat(deps, { workspaceId: WS, selfUserId: SELF, name: 'x' }, () => {})).toEqual({ ok: false, error: '403: {"error":"admins only"}' });
  });

  it('a failed grant still shows the credential and names the reason', async () => {
    const { deps } = makeDeps({ putWorkspaceKeyGrants: vi.fn(async () => Promise.reject(new Error('500: {"error":"disk full"}'))) });
    const onCredential = vi.fn();
    const result = await mintSeat(deps, { workspaceId: WS, selfUserId: SELF, name: 'x' }, onCredential);
    expect(onCredential).toHaveBeenCalledTimes(1);
    expect(result.ok && result.grantError).toBe('The seat was made but could not be given the workspace key yet (disk full). Use “Grant key” on its row.');
  });
});

describe('granting the key to a listed seat', () => {
  const seat = { id: 'seat-1', name: 'S', userId: 'seat-user', workspaceId: WS };
  it('seals the key to the keys the seat published', async () => {
    const seatIdentity = generateIdentity();
    const { deps, sent, wsKey } = makeDeps({ listWorkspaceKeys: vi.fn(async () => ({ participants: [{ userId: 'seat-user', ...publicIdentity(seatIdentity) }] })) });
    expect(await grantSeatKey(deps, seat, SELF)).toBe(null);
    expect(openWorkspaceKeyGrant(seatIdentity, sent.grants[0].wrappedKey, WS).wsKey).toEqual(wsKey);
  });
  it.each([
    ['no participant', []],
    ['a participant without a signing key', [{ userId: 'seat-user', boxPublicKey: 'abc' }]],
  ])('%s: asks to make a new seat', async (_n, participants) => {
    const { deps, api } = makeDeps({ listWorkspaceKeys: vi.fn(async () => ({ participants })) });
    expect(await grantSeatKey(deps, seat, SELF)).toBe(NO_SEAT_KEYS);
    expect(api.putWorkspaceKeyGrants).not.toHaveBeenCalled();
  });
});

describe('seat texts', () => {
  it('names the seat file from both slugs', () => {
    expect(seatFileName('My Notes', 'Claude on the laptop')).toBe('tovrin-seat-my-notes-claude-on-the-laptop.md');
  });

  it('has 53 lines, each ending in a line feed, and drops one trailing slash of the api everywhere', () => {
    const text = buildSeatFile({ seatName: 'Bot', workspaceName: 'Home', workspaceId: WS, api: 'https://svc.example/', credential: 'CRED', issuedAt: new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 6)) });
    expect(text.endsWith('so what it writes is readable with or without the agent.\n')).toBe(true);
    const lines = text.slice(0, -1).split('\n');
    expect(lines).toHaveLength(53);
    expect(lines[2]).toBe('- Workspace: Home (`ws-1`)');
    expect(lines[4]).toBe('- Server: https://svc.example');
    expect(lines[5]).toBe('- Issued: 2026-01-02T03:04:05.006Z');
    expect(lines[27]).toBe('```sh');
    expect(lines[28]).toBe(cliInstallLine('https://svc.example', 'CRED', 'Bot'));
    expect(lines[38]).toBe(mcpInstallLine('https://svc.example', 'CRED'));
    expect(text).not.toContain('example//');
  });

  it('writes the install lines', () => {
    expect(cliInstallLine('https://a.test', 'C', 'Laptop Agent')).toBe(
      "curl -fsSLo ~/.tovrin/tq.mjs --create-dirs https://a.test/tq.mjs && node ~/.tovrin/tq.mjs seat add 'C' --name laptop-agent",
    );
    expect(mcpInstallLine('https://a.test', 'C')).toBe(
      'curl -fsSLo ~/.tovrin/tq-mcp.mjs --create-dirs https://a.test/tq-mcp.mjs && claude mcp add tovrin -e TQ_SEAT=C -- node ~/.tovrin/tq-mcp.mjs',
    );
  });

  it.each([
    ['configured server', 'https://svc.test', 'tqshell://localhost', 'https://svc.test'],
    ['no server: the page origin', '', 'http://localhost:5789', 'http://localhost:5789'],
  ])('api: %s', (_n, server, origin, expected) => {
    expect(seatApiBase(server, origin)).toBe(expected);
  });

  const now = Date.UTC(2026, 5, 1);
  it.each([
    [29 * 1000, 'just now'],
    [59 * 60_000, '59 min ago'],
    [60 * 60_000, '1 h ago'],
    [89 * 60_000, '1 h ago'],
    [47 * 3_600_000, '47 h ago'],
    [48 * 3_600_000, '2 d ago'],
  ])('timeAgo of %i ms ago is %j', (ago, expected) => {
    expect(timeAgo(now - ago, now)).toBe(expected);
  });
});

describe('AgentSeatsPanel', () => {
  let root: Root | null = null;
  let host: HTMLElement | null = null;
  afterEach(() => {
    act(() => root?.unmount());
    host?.remove();
    root = host = null;
  });
  function mount(deps: SeatDeps, admin = true, ui?: SeatUi) {
    host = document.createElement('div');
    document.body.append(host);
    root = createRoot(host);
    act(() => root!.render(<AgentSeatsPanel workspace={{ id: WS, name: 'Home' }} selfUserId={SELF} admin={admin} deps={deps} ui={ui} />));
  }
  const button = (text: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;
  const type = (input: HTMLInputElement, value: string) => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    act(() => {
      setter.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };

  it('for a person who is not an admin shows no rows and no button, and fetches nothing', async () => {
    const { deps, api } = makeDeps();
    mount(deps, false);
    await flush();
    expect(api.listAgentSeats).not.toHaveBeenCalled();
    expect(button('Add agent seat')).toBeUndefined();
    expect(host!.textContent).toContain('Agent seats');
  });

  it('lists seats with their prefix and last use', async () => {
    const { deps } = makeDeps({
      listAgentSeats: vi.fn(async () => ({ seats: [{ id: 'a', name: 'Never', userId: 'u', workspaceId: WS, tokenPrefix: 'tqs_1', hasKey: true }] })),
    });
    mount(deps);
    await flush();
    expect(host!.querySelector('[data-seat="a"]')!.textContent).toContain('tqs_1… · never used');
    expect(host!.querySelector('[data-seat="a"]')!.textContent).toContain('has key');
  });

  it('mints with the trimmed name, shows the credential when the grant fails, and downloads a fresh file each time', async () => {
    let clock = 0;
    const downloads: { name: string; text: string; type: string }[] = [];
    const ui: SeatUi = { writeClipboard: async () => {}, download: (name, text, t) => void downloads.push({ name, text, type: t }), now: () => new Date(clock++ * 1000) };
    const { deps, sent } = makeDeps({ putWorkspaceKeyGrants: vi.fn(async () => Promise.reject(new Error('boom'))) });
    mount(deps, true, ui);
    await flush();
    act(() => button('Add agent seat')!.click());
    const input = host!.querySelector('input[aria-label="Name"]') as HTMLInputElement;
    type(input, '   ');
    expect(button('Create seat')!.disabled).toBe(true);
    type(input, '  Laptop agent ');
    act(() => button('Create seat')!.click());
    await flush();
    expect(sent.create.name).toBe('Laptop agent');
    expect(host!.textContent).toContain('“Laptop agent” can now reach Home');
    expect(host!.textContent).toContain('could not be given the workspace key yet (boom)');
    act(() => button('Download the seat file')!.click());
    act(() => button('Download again')!.click());
    expect(downloads.map((d) => [d.name, d.type])).toEqual([
      ['tovrin-seat-home-laptop-agent.md', 'text/markdown'],
      ['tovrin-seat-home-laptop-agent.md', 'text/markdown'],
    ]);
    const issued = downloads.map((d) => d.text.split('\n')[5]);
    expect(issued[0]).not.toBe(issued[1]);
    // Opening the form again drops the credential for good.
    act(() => button('Add agent seat')!.click());
    expect(host!.textContent).not.toContain('can now reach');
  });

  it('revokes only after the question is confirmed, and keeps the row when the service refuses', async () => {
    const revoke = vi.fn().mockRejectedValueOnce(new Error('500: {"error":"try later"}')).mockResolvedValue({});
    const { deps } = makeDeps({
      listAgentSeats: vi.fn(async () => ({ seats: [{ id: 'a', name: 'Bot', userId: 'u', workspaceId: WS, tokenPrefix: 'p', hasKey: true }] })),
      revokeAgentSeat: revoke,
    });
    mount(deps);
    await flush();
    const trash = host!.querySelector('button[aria-label="Revoke"]') as HTMLButtonElement;
    act(() => trash.click());
    expect(document.querySelector('[role="dialog"]')!.textContent).toContain('Revoke this agent seat?');
    act(() => button('Cancel')!.click());
    await flush();
    expect(revoke).not.toHaveBeenCalled();
    act(() => trash.click());
    act(() => (document.querySelector('.tq-dialog-actions .tq-btn-danger') as HTMLButtonElement).click());
    await flush();
    expect(revoke).toHaveBeenCalledWith(WS, 'a');
    expect(host!.textContent).toContain('try later');
    expect(host!.querySelector('[data-seat="a"]')).not.toBeNull();
    act(() => trash.click());
    act(() => (document.querySelector('.tq-dialog-actions .tq-btn-danger') as HTMLButtonElement).click());
    await flush();
    expect(host!.querySelector('[data-seat="a"]')).toBeNull();
  });
});
