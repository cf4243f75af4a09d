// The one place that touches the object the desktop shell injects into the
// main window's top frame. Everything else calls host commands through
// `invoke` and host events through `listen`, so tests can swap the global.

export interface HostObject {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __TQ_HOST__?: HostObject;
  }
}

export const HOST_MISSING = "desktop host not available";

function hostObject(): HostObject | null {
  const h = (globalThis as { __TQ_HOST__?: HostObject }).__TQ_HOST__;
  return h && typeof h.invoke === "function" ? h : null;
}

/** True when the page runs inside the desktop program's main window. */
export function hasHost(): boolean {
  return hostObject() !== null;
}

/**
 * Calls a host command (or a shell plugin command) by name with named
 * arguments. The host's failure text rejects the promise unchanged.
 */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const h = hostObject();
  if (!h) return Promise.reject(HOST_MISSING);
  try {
    return (args === undefined ? h.invoke(cmd) : h.invoke(cmd, args)) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Listens to a host event; returns the function that stops listening. */
export function listen<T = unknown>(event: string, cb: (payload: T) => void): () => void {
  const h = hostObject();
  if (!h || typeof h.listen !== "function") return () => {};
  return h.listen(event, cb as (payload: unknown) => void);
}
