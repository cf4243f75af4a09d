// The script every app page loads first: builds `window.tq` on this page.

import { mirrorLocalStorage, xhrTransport } from './local-storage.ts';
import { createRuntime, type Tq } from './runtime.ts';

declare global {
  interface Window {
    tq: Tq;
  }
}

function parentWindow(): Window | null {
  try {
    return window.parent && window.parent !== window ? window.parent : null;
  } catch {
    // A parent that cannot even be compared is another window.
    return window.parent;
  }
}

// Served by the program's own scheme: its host keeps the frame's storage across restarts.
if (window.location.protocol === 'tqapp:') mirrorLocalStorage(window, xhrTransport(window));

const { tq, started } = createRuntime({ win: window, parent: parentWindow() });
window.tq = tq;
started();
