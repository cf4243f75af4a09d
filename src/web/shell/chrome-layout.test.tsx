// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { reactHostPerTest } from '../test-utils/react-host.ts';
import { MemoryRouter } from 'react-router';
import { AppShellLayout } from './AppShellLayout';
import { getShellChrome, requestShellOpen } from './shell-chrome';
import { Fleuron } from './AppChrome';

let matches = false;
const dom = reactHostPerTest();
beforeEach(() => {
  (window as any).matchMedia = (q: string) => ({
    matches,
    media: q,
    addEventListener() {},
    removeEventListener() {},
  });
});
const render = (el: React.ReactElement) => {
  dom.root = createRoot(dom.host);
  act(() => dom.root!.render(<MemoryRouter>{el}</MemoryRouter>));
};
const byTitle = (t: string) => dom.host.querySelector(`[title="${t}"]`) as HTMLElement | null;

describe('AppShellLayout', () => {
  it('wide: sidebar pane at its width, toggle titles follow the state, frameless draws only the content', () => {
    matches = false;
    let toggles = 0;
    render(
      <AppShellLayout sidebar={<p>SIDE</p>} leftWidth={300} onToggleLeft={() => toggles++} onToggleRight={() => {}} rightPanel={<p>RIGHT</p>}>
        <p>BODY</p>
      </AppShellLayout>,
    );
    expect((dom.host.querySelector('.tq-left-pane') as HTMLElement).style.width).toBe('300px');
    expect(byTitle('Hide sidebar (⌘B)')).not.toBeNull();
    expect(byTitle('Show panel')).not.toBeNull();
    expect(dom.host.textContent).not.toContain('RIGHT');
    act(() => byTitle('Hide sidebar (⌘B)')!.click());
    expect(toggles).toBe(1);
    act(() => dom.root!.unmount());
    render(
      <AppShellLayout frameless sidebar={<p>SIDE</p>}>
        <p>BODY</p>
      </AppShellLayout>,
    );
    expect(dom.host.querySelector('.tq-toolbar')).toBeNull();
    expect(dom.host.textContent).toBe('BODY');
  });

  it('mobile: the sidebar is a drawer; as content it replaces the page and its toggle goes', () => {
    matches = true;
    render(
      <AppShellLayout sidebar={<p>SIDE</p>} onToggleLeft={() => {}}>
        <p>BODY</p>
      </AppShellLayout>,
    );
    expect(dom.host.textContent).not.toContain('SIDE');
    act(() => byTitle('Show sidebar (⌘B)')!.click());
    expect(dom.host.querySelector('.tq-drawer-left')!.textContent).toBe('SIDE');
    act(() => dom.root!.unmount());
    render(
      <AppShellLayout sidebar={<p>SIDE</p>} onToggleLeft={() => {}} mobileSidebarAsContent>
        <p>BODY</p>
      </AppShellLayout>,
    );
    expect(dom.host.textContent).toContain('SIDE');
    expect(dom.host.textContent).not.toContain('BODY');
    expect(dom.host.querySelector('.tq-toolbar .tq-icon-btn')).toBeNull();
  });

  it('shows the drop overlay while dragging', () => {
    render(
      <AppShellLayout isDragging>
        <p>BODY</p>
      </AppShellLayout>,
    );
    expect(dom.host.textContent).toContain('Drop files or a folder');
  });
});

describe('Fleuron', () => {
  it('publishes the shell chrome while mounted, opens on request, and goes home from the open sheet', () => {
    render(<Fleuron home="/w/w1" sidebar={() => <p>SHEET</p>} />);
    expect(getShellChrome().fleuron).not.toBeNull();
    expect(byTitle('Apps and workspace')).not.toBeNull();
    act(() => requestShellOpen());
    expect(dom.host.querySelector('[role=dialog][aria-label=Workspace]')!.textContent).toBe('SHEET');
    expect(byTitle('Workspace home')).not.toBeNull();
    act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(dom.host.querySelector('[role=dialog]')).toBeNull();
    act(() => dom.root!.unmount());
    dom.root = null;
    expect(getShellChrome().fleuron).toBeNull();
  });

  it('without a home the open bubble reads "Close"', () => {
    render(<Fleuron home={null} sidebar={() => null} />);
    act(() => byTitle('Apps and workspace')!.click());
    expect(byTitle('Close')).not.toBeNull();
  });
});
