// @vitest-environment jsdom
// The preview names its launch origin to the host before its frame gets an
// address, and shows no frame when the host refuses it.
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderedPerTest } from '../test-utils/react-host.ts';

const api = vi.hoisted(() => ({ galleryLaunch: vi.fn() }));
vi.mock('../lib/api', async (orig) => ({ ...(await orig<typeof import('../lib/api')>()), apiClient: api }));
// The bridge has tests of its own; here the frame only has to get its address.
vi.mock('../apps/app-sync-bridge.ts', () => ({ createAppSyncBridge: () => () => {} }));

const { DemoAppFrame } = await import('./DemoAppFrame');

const dom = renderedPerTest();
const flush = () => act(async () => {});
type Host = { invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown> };
const setHost = (h: Host | undefined) => ((globalThis as { __TQ_HOST__?: Host }).__TQ_HOST__ = h);

afterEach(() => setHost(undefined));

describe('DemoAppFrame', () => {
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
