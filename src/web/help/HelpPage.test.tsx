// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter } from 'react-router';
import { defaultShellServices, ShellServicesProvider, type WorkspaceViewProps } from '../shell/services';
import { HelpPage } from './HelpPage';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  document.body.innerHTML = '';
});

function renderAt(url: string) {
  const seen: WorkspaceViewProps[] = [];
  const WorkspaceView = (p: WorkspaceViewProps) => {
    seen.push(p);
    return <div className="frame">{p.contentOverride}</div>;
  };
  const el = document.createElement('div');
  document.body.appendChild(el);
  root = createRoot(el);
  act(() =>
    root!.render(
      <MemoryRouter initialEntries={[url]}>
        <ShellServicesProvider services={{ ...defaultShellServices, WorkspaceView }}>
          <HelpPage />
        </ShellServicesProvider>
      </MemoryRouter>,
    ),
  );
  return { el, props: seen[seen.length - 1] };
}

describe('HelpPage', () => {
  it.each([
    ['/help?doc=runtime', 'The window.tq Runtime'],
    ['/help?doc=unknown', 'Introduction'],
    ['/help', 'Introduction'],
  ])('%s opens %s inside the workspace frame', (url, title) => {
    const { el, props } = renderAt(url);
    expect(el.querySelector('.frame article h1')?.textContent).toBe(title);
    expect(props.workspace).toMatchObject({ id: 'help', name: 'Docs', type: 'personal' });
    expect(props.workspace.ownerId).toBeUndefined();
    expect(props.files).toEqual([]);
    expect(props.routePrefix).toBe('/help');
    expect(props.selectedPath).toBeNull();
    expect(props.sync.workspaceLoaded).toBe(false);
  });
});
