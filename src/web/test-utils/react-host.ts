// A page element and a React root for each test of a component: the element
// is on the page before the test runs; the root a test creates in it is
// unmounted and the element removed after it.

import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach } from 'vitest';

(globalThis as Record<string, unknown>).IS_REACT_ACT_ENVIRONMENT = true;

export interface ReactHost {
  /** The test's element on the page. */
  host: HTMLElement;
  /** The root the test mounted in `host`, if it mounted one. */
  root: Root | null;
}

/** Call at the top of a test file; the object's fields are the current test's. */
export function reactHostPerTest(): ReactHost {
  const dom: ReactHost = { host: null as unknown as HTMLElement, root: null };
  beforeEach(() => {
    dom.host = document.createElement('div');
    document.body.appendChild(dom.host);
  });
  afterEach(() => {
    act(() => dom.root?.unmount());
    dom.root = null;
    dom.host.remove();
  });
  return dom;
}

export interface RenderedPerTest {
  /** The element of the test's last render, until the test ends. */
  host: HTMLElement | null;
  root: Root | null;
  /** Puts a fresh element on the page, renders `node` into a new root there, and returns the element. */
  render(node: ReactNode): HTMLElement;
}

/** Like `reactHostPerTest`, but the element is made when the test renders. */
export function renderedPerTest(): RenderedPerTest {
  const dom: RenderedPerTest = {
    host: null,
    root: null,
    render(node) {
      dom.host = document.createElement('div');
      document.body.append(dom.host);
      dom.root = createRoot(dom.host);
      act(() => dom.root!.render(node));
      return dom.host;
    },
  };
  afterEach(() => {
    act(() => dom.root?.unmount());
    dom.host?.remove();
    dom.root = null;
    dom.host = null;
  });
  return dom;
}
