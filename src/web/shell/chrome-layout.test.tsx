// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter } from 'react-router';
import { AppShellLayout } from './AppShellLayout';
import { getShellChrome, requestShellOpen } from './shell-chrome';
import { Fleuron } from './AppChrome';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

let matches = false;
let root: Root | null = null;
let host: HTMLElement;
beforeEach(() => {
  host = document.createElement('div');
  document.body.appendChild(host);
  (window as any).matchMedia = (q: string) => ({
    matches,
    media: q,
    addEventListener() {},
    removeEventListener() {},
  });
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host.remove();
});
const render = (el: React.ReactElement) => {
  root = createRoot(host);
  act(() => root!.render(<MemoryRouter>{el}</MemoryRouter>));
};
const byTitle = (t: string) => host.querySelector(`[title="${t}"]`) as HTMLElement | null;

describe('AppShellLayout', () => {
  it('wide: sidebar pane at its width, toggle titles follow the state, frameless draws only the content', () => {
    matches = false;
    let toggles = 0;
    render(
      <AppShellLayout sidebar={<p>SIDE</p>} leftWidth={300} onToggleLeft={() => toggles++} onToggleRight={() => {}} rightPanel={<p>RIGHT</p>}>
        <p>BODY</p>
      </AppShellLayout>,
    );
    expect((host.querySelector('.tq-left-pane') as HTMLElement).style.width).toBe('300px');
    expect(byTitle('Hide sidebar (⌘B)')).not.toBeNull();
    expect(byTitle('Show panel')).not.toBeNull();
    expect(host.textContent).not.toContain('RIGHT');
    act(() => byTitle('Hide sidebar (⌘B)')!.click());
    expect(toggles).toBe(1);
    act(() => root!.unmount());
    render(
      <AppShellLayout frameless sidebar={<p>SIDE</p>}>
        <p>BODY</p>
      </AppShellLayout>,
    );
    expect(host.querySelector('.tq-toolbar')).toBeNull();
    expect(host.textContent).toBe('BODY');
  });

  it('mobile: the sidebar is a drawer; as content it replaces the page and its toggle goes', () => {
    matches = true;
    render(
      <AppShellLayout sidebar={<p>SIDE</p>} onToggleLeft={() => {}}>
        <p>BODY</p>
      </AppShellLayout>,
    );
    expect(host.textContent).not.toContain('SIDE');
    act(() => byTitle('Show sidebar (⌘B)')!.click());
    expect(host.querySelector('.tq-drawer-left')!.textContent).toBe('SIDE');
    act(() => root!.unmount());
    render(
      <AppShellLayout sidebar={<p>SIDE</p>} onToggleLeft={() => {}} mobileSidebarAsContent>
        <p>BODY</p>
      </AppShellLayout>,
    );
    expect(host.textContent).toContain('SIDE');
    expect(host.textContent).not.toContain('BODY');
    expect(host.querySelector('.tq-toolbar .tq-icon-btn')).toBeNull();
  });

  it('shows the drop overlay while dragging', () => {
    render(
      <AppShellLayout isDragging>
        <p>BODY</p>
      </AppShellLayout>,
    );
    expect(host.textContent).toContain('Drop files or a folder');
  });
});

describe('Fleuron', () => {
  it('publishes the shell chrome while mounted, opens on request, and goes home from the open sheet', () => {
    render(<Fleuron home="/w/w1" sidebar={() => <p>SHEET</p>} />);
    expect(getShellChrome().fleuron).not.toBeNull();
    expect(byTitle('Apps and workspace')).not.toBeNull();
    act(() => requestShellOpen());
    expect(host.querySelector('[role=dialog][aria-label=Workspace]')!.textContent).toBe('SHEET');
    expect(byTitle('Workspace home')).not.toBeNull();
    act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(host.querySelector('[role=dialog]')).toBeNull();
    act(() => root!.unmount());
    root = null;
    expect(getShellChrome().fleuron).toBeNull();
  });

  it('without a home the open bubble reads "Close"', () => {
    render(<Fleuron home={null} sidebar={() => null} />);
    act(() => byTitle('Apps and workspace')!.click());
    expect(byTitle('Close')).not.toBeNull();
  });
});
