// @vitest-environment jsdom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { beforeEach, describe, expect, it } from 'vitest';
import { AuthContext, type AuthContextValue } from '../auth/auth-context.tsx';
import { setFetch, setServerUrl } from '../lib/api';
import { reactHostPerTest } from '../test-utils/react-host.ts';
import { GalleryHandoff } from './fork.tsx';

const dom = reactHostPerTest();
let where = '';
function Where() {
  const l = useLocation();
  where = l.pathname + l.search;
  return null;
}

function mount(path: string, user: AuthContextValue['user']) {
  const value: AuthContextValue = { user, emailVerified: true, loading: false, refresh: async () => {} };
  dom.root = createRoot(dom.host);
  act(() =>
    dom.root!.render(
      <MemoryRouter initialEntries={[path]}>
        <AuthContext.Provider value={value}>
          <Where />
          <Routes>
            <Route path="/builder" element={<GalleryHandoff view="library" />} />
            <Route path="/library" element={<GalleryHandoff view="gallery" />} />
            <Route path="*" element={null} />
          </Routes>
        </AuthContext.Provider>
      </MemoryRouter>,
    ),
  );
}
const flush = async () => {
  for (let i = 0; i < 6; i++) await act(async () => await new Promise((r) => setTimeout(r, 0)));
};

beforeEach(() => {
  where = '';
  localStorage.clear();
  setServerUrl('http://svc');
  setFetch(async (url) => {
    if (String(url).endsWith('/api/workspaces')) return new Response(JSON.stringify([{ id: 'w1' }, { id: 'w2' }, { id: 'w3' }]), { status: 200 }) as any;
    return new Response('{}', { status: 404 }) as any;
  });
});

const ada = { id: 'u1', name: 'Ada', emailVerified: true, preferences: { workspaceOrder: ['w3', 'w1'] } } as any;

describe('GalleryHandoff', () => {
  it.each<[string, string]>([
    ['/builder?install=g7', '/w/w3/apps?fork=g7'],
    ['/library?q=notes&tag=todo', '/w/w3/apps/browse?tag=todo&q=notes'],
    ['/builder?fork=g7&ws=w2', '/w/w2/apps?fork=g7'],
  ])('%s lands in the first of the person\'s own workspaces, or the one named', async (from, to) => {
    mount(from, ada);
    await flush();
    expect(where).toBe(to);
  });

  it('signed out goes to the start, not to a page that does not exist', async () => {
    mount('/builder', null);
    await flush();
    expect(where).toBe('/');
  });
});
