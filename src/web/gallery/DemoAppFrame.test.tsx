// @vitest-environment jsdom
// The preview: someone else's code, told nothing of the viewer and given no
// opener, on a launch origin it names to the host before its frame loads.
import { act, createElement } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderedPerTest } from '../test-utils/react-host.ts';
import type { AppSyncBridgeOptions } from '../apps/app-sync-bridge.ts';

const api = vi.hoisted(() => ({ galleryLaunch: vi.fn() }));
const bridges = vi.hoisted(() => [] as AppSyncBridgeOptions[]);
vi.mock('../lib/api', async (orig) => ({ ...(await orig<typeof import('../lib/api')>()), apiClient: api }));
vi.mock('../apps/app-sync-bridge.ts', () => ({
  createAppSyncBridge: (options: AppSyncBridgeOptions) => {
    bridges.push(options);
    return () => {};
  },
}));
// A signed-in viewer whose identity must not reach the listing's code.
vi.mock('../auth/auth-context', () => ({
  useAuth: () => ({ user: { id: 'viewer-42', name: 'Ada Lovelace', image: 'https://example.com/ada.png' }, loading: false }),
}));

const { DemoAppFrame, DEMO_USER } = await import('./DemoAppFrame');
const dom = renderedPerTest();
const flush = () => act(async () => {});
type Host = { invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown> };
const setHost = (h: Host | undefined) => ((globalThis as { __TQ_HOST__?: Host }).__TQ_HOST__ = h);

afterEach(() => setHost(undefined));

describe('DemoAppFrame', () => {
  it('gives the preview a demo user and no way to open addresses, on the launch origin', async () => {
    api.galleryLaunch.mockResolvedValue({ frameSrc: 'http://localhost:4567/launch/abc/' });
    dom.render(createElement(DemoAppFrame, { id: 'g1', handle: 'acme', slug: 'notes', version: '1.0.0', title: 'Notes' }));
    await act(async () => {});
    expect(bridges).toHaveLength(1);
    const options = bridges[0];
    expect(options.openExternal).toBeUndefined();
    expect(options.getUser()).toEqual(DEMO_USER);
    expect(JSON.stringify(options.getUser())).not.toMatch(/viewer-42|Ada/);
    expect(options.expectedOrigin).toBe('http://localhost:4567');
    expect(options.mode).toBe('demo');
  });

  it.each<[string, (cmd: string) => Promise<unknown>, string | null, string]>([
    ['the host takes the origin: the frame loads', () => Promise.resolve(null), 'http://localhost:4567/', ''],
    ['the host refuses it: no frame', () => Promise.reject(new Error('tq_allow_frame: origin must be …')), null, 'tq_allow_frame: origin must be …'],
  ])('%s', async (_n, answer, src, error) => {
    api.galleryLaunch.mockResolvedValue({ frameSrc: 'http://localhost:4567/' });
    const calls: unknown[] = [];
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    setHost({
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        await gate;
        return answer(cmd);
      },
    });
    dom.render(<DemoAppFrame id="g1" handle="acme" slug="notes" version="1.0.0" title="Notes" />);
    await flush();
    // Named, and no frame until the host has answered.
    expect(calls).toEqual([['tq_allow_frame', { origin: 'http://localhost:4567' }]]);
    expect(dom.host!.querySelector('iframe')).toBeNull();
    release();
    await flush();
    expect(dom.host!.querySelector('iframe')?.getAttribute('src') ?? null).toBe(src);
    if (error) expect(dom.host!.textContent).toContain(error);
  });
});
