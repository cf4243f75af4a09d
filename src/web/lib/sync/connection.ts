// The sync socket and its heartbeat: attempts, the back-off between them,
// pings and pongs, forced reconnects and the page events that ask for one.
// It knows nothing of documents; the sync client handles what arrives.

import { HEARTBEAT_PING, HEARTBEAT_PONG, SYNC_DISABLED_CLOSE_CODE } from '../../../shared/sync-protocol.ts';

export const HEARTBEAT_INTERVAL_MS = 10_000;
export const PONG_TIMEOUT_MS = 25_000;
export const RECONNECT_MAX_MS = 15_000;
export const FORCED_RECONNECT_MIN_MS = 500;
export const SOCKET_OPEN = 1;

/**
 * Milliseconds on a clock that only moves forward: the wall clock can jump
 * (a time zone trip, a corrected clock, a suspended machine's catch-up), and
 * a heartbeat measured on it could stay quiet through a hang or fire at once.
 */
function monotonicNow(): number {
  return globalThis.performance?.now?.() ?? Date.now();
}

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

/** What the connection tells the sync client, and asks it. */
export interface ConnectionHandlers {
  /** Whether a socket may be opened now (an address, a key and an author, sync not disabled). */
  canConnect(): boolean;
  /** The current socket opened; the heartbeat starts after this returns. */
  opened(): void;
  /** The current socket closed with `code`, or (null) is being replaced by a forced reconnect. */
  lost(code: number | null): void;
  /**
   * A binary message of the current socket, told as it arrives: what it
   * gives is run once every earlier message has been handled, one message
   * after another. What may go ahead of the earlier ones (a frame's
   * signature check) starts here.
   */
  receive(data: unknown): () => Promise<void>;
  log(message: string): void;
}

/**
 * The sync socket and its life: numbered attempts (events of replaced sockets
 * are ignored), the back-off after failures, the heartbeat and the forced
 * reconnect, and the in-order handling of incoming messages.
 */
export class SyncConnection {
  /** The number of the current attempt; a new socket or a stop raises it. */
  attempt = 0;
  private socket: SyncSocket | null = null;
  private up = false;
  private attemptStartedAt = -Infinity;
  private failures = 0;
  private lastPong = 0;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private heartbeatTimer: ReturnType<typeof setInterval> | null = null;
  private halted = false;
  private inbox: Promise<void> = Promise.resolve();

  constructor(
    private readonly url: string | null,
    private readonly createSocket: SocketFactory,
    private readonly h: ConnectionHandlers,
  ) {}

  /** Open: from the socket's open event to its close event (or its replacement). */
  isOpen(): boolean {
    return this.up && !!this.socket && this.socket.readyState === SOCKET_OPEN;
  }

  /** The socket is down after a failed or lost connection: nothing can come until an attempt opens. */
  get unreachable(): boolean {
    return !this.isOpen() && this.failures > 0;
  }

  send(data: Uint8Array | string): void {
    if (this.socket && this.socket.readyState === SOCKET_OPEN) this.socket.send(data);
  }

  /** Resolves once every message received so far has been handled. */
  idle(): Promise<void> {
    return this.inbox;
  }

  resume(): void {
    this.halted = false;
  }

  connect(): void {
    if (this.halted || !this.url || !this.h.canConnect()) return;
    const attempt = ++this.attempt;
    this.attemptStartedAt = monotonicNow();
    let socket: SyncSocket;
    try {
      socket = this.createSocket(this.url);
    } catch (err) {
      this.h.log(`[sync] could not open the sync socket: ${String(err)}`);
      this.socket = null;
      this.scheduleReconnect();
      return;
    }
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    socket.onopen = () => {
      if (attempt === this.attempt) this.opened();
    };
    socket.onclose = (ev) => {
      if (attempt === this.attempt) this.closed(ev?.code ?? 1006);
    };
    socket.onerror = () => {
      if (attempt === this.attempt) closeQuietly(socket);
    };
    socket.onmessage = (ev) => {
      if (attempt !== this.attempt) return;
      const data = ev.data;
      // The heartbeat must not queue behind frames waiting for a roster fetch.
      if (typeof data === 'string') {
        if (data === HEARTBEAT_PONG) this.lastPong = monotonicNow();
        return;
      }
      const handle = this.h.receive(data);
      this.inbox = this.inbox.then(() => (attempt === this.attempt ? handle() : undefined)).catch((err) => {
        this.h.log(`[sync] message handling failed: ${String(err)}`);
      });
    };
  }

  private opened(): void {
    // Messages of a replaced socket are ignored; a handler stuck on one of
    // them (a roster fetch that never answers) must not hold up this socket.
    this.inbox = Promise.resolve();
    this.failures = 0;
    this.lastPong = monotonicNow();
    this.up = true;
    this.h.opened();
    this.startHeartbeat();
  }

  private startHeartbeat(): void {
    this.stopHeartbeat();
    this.heartbeatTimer = setInterval(() => {
      if (!this.isOpen()) return;
      if (monotonicNow() - this.lastPong > PONG_TIMEOUT_MS) this.forceReconnect();
      else this.send(HEARTBEAT_PING);
    }, HEARTBEAT_INTERVAL_MS);
  }

  private stopHeartbeat(): void {
    if (this.heartbeatTimer) clearInterval(this.heartbeatTimer);
    this.heartbeatTimer = null;
  }

  private closed(code: number): void {
    this.socket = null;
    this.up = false;
    this.stopHeartbeat();
    this.h.lost(code);
    if (this.halted || code === SYNC_DISABLED_CLOSE_CODE) return;
    this.scheduleReconnect();
  }

  private scheduleReconnect(): void {
    this.failures++;
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.connect();
    }, reconnectDelay(this.failures));
  }

  /** Replaces the socket now, whatever its state; at most once per 500 ms. */
  forceReconnect(): void {
    if (this.halted) return;
    if (monotonicNow() - this.attemptStartedAt < FORCED_RECONNECT_MIN_MS) return;
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.failures = 0;
    const old = this.socket;
    this.stopHeartbeat();
    this.up = false;
    this.h.lost(null);
    this.connect();
    if (old) closeQuietly(old);
  }

  /** No more events, timers or attempts; the socket itself stays until `close`. */
  halt(): void {
    this.halted = true;
    this.attempt++;
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.stopHeartbeat();
  }

  close(): void {
    const s = this.socket;
    this.socket = null;
    this.up = false;
    if (s) closeQuietly(s);
  }
}

function closeQuietly(s: SyncSocket): void {
  try {
    s.close();
  } catch {
    /* already closing */
  }
}
