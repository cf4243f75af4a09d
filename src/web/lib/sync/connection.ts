// The sync socket's side of things that does not depend on the documents:
// the socket's shape, the back-off between attempts, the heartbeat's timing
// and the page events that force a reconnect.

export const HEARTBEAT_INTERVAL_MS = 10_000;
export const PONG_TIMEOUT_MS = 25_000;
export const RECONNECT_MAX_MS = 15_000;
export const FORCED_RECONNECT_MIN_MS = 500;
export const SOCKET_OPEN = 1;

/** Delay before the n-th reconnect in a row (n from 1). */
export function reconnectDelay(failures: number): number {
  return Math.min(1000 * 2 ** (failures - 1), RECONNECT_MAX_MS);
}

/** The parts of a WebSocket the client uses; the platform's WebSocket fits. */
export interface SyncSocket {
  binaryType: string;
  readyState: number;
  send(data: Uint8Array | string): void;
  close(code?: number, reason?: string): void;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: { code: number; reason?: string }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
}
export type SocketFactory = (url: string) => SyncSocket;

/** Subscribes to the page events that force a reconnect; returns the remover. */
export type PageEvents = (onWake: () => void) => () => void;

export function defaultPageEvents(): PageEvents | null {
  if (typeof window === 'undefined' || typeof window.addEventListener !== 'function') return null;
  return (wake) => {
    const onVisible = () => {
      if (typeof document !== 'undefined' && document.visibilityState === 'visible') wake();
    };
    window.addEventListener('online', wake);
    window.addEventListener('pageshow', wake);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      window.removeEventListener('online', wake);
      window.removeEventListener('pageshow', wake);
      document.removeEventListener('visibilitychange', onVisible);
    };
  };
}

export function defaultSocket(url: string): SyncSocket {
  return new WebSocket(url) as unknown as SyncSocket;
}
