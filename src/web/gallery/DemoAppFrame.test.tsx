// @vitest-environment jsdom
import { act, createElement } from 'react';
import { describe, expect, it, vi } from 'vitest';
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
});
