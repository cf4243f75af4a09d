// When the workspaces nobody has on screen are brought down to disk: a slow
// round of short "drain" connections, two at a time, that keeps out of the
// way of the workspace the person is opening. Plain code over an injected
// clock, so the schedule can be checked with a fake one.

export const ENABLE_CHECK_MS = 5_000;
export const FIRST_RUN_MS = 25_000;
export const RUN_INTERVAL_MS = 5 * 60_000;
export const RECENT_OPEN_MS = 20_000;
export const POSTPONE_MS = 10_000;
export const DRAINS_AT_ONCE = 2;
export const DRAIN_CONNECTED_MS = 15_000;
export const DRAIN_UNCONNECTED_MS = 30_000;
export const DRAIN_MAX_MS = 45_000;
export const PIN_IDLE_MS = 10 * 60_000;
export const PIN_SWEEP_MS = 30_000;

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const realClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

export interface DrainTarget {
  id: string;
  name: string;
}

export interface DrainSchedulerDeps {
  clock: Clock;
  listWorkspaces(): Promise<DrainTarget[]>;
  /** Pinned by an agent or held by a mounted session right now. */
  isBusy(id: string): boolean;
  /** The drains to run changed. */
  onRunning(running: DrainTarget[]): void;
}

export class DrainScheduler {
  private enabled = false;
  private disposed = false;
  private timer: unknown = null;
  private queue: DrainTarget[] = [];
  private running: DrainTarget[] = [];
  private current: string | null = null;
  private lastRouted: string | null = null;
  private routedAt = -Infinity;
  private refilling = false;

  constructor(private readonly deps: DrainSchedulerDeps) {}

  /** Turns the schedule on once; it never turns itself off. */
  enable(): void {
    if (this.enabled || this.disposed) return;
    this.enabled = true;
    this.schedule(FIRST_RUN_MS);
  }

  /** The workspace the route shows now, or null. */
  setRoute(id: string | null): void {
    if (id === this.current) return;
    this.current = id;
    if (id) {
      this.lastRouted = id;
      this.routedAt = this.deps.clock.now();
    }
    this.recompute();
  }

  /** The network came back: refill at once. */
  online(): void {
    if (this.enabled && !this.disposed) void this.refill();
  }

  /** A drain ended; the next queued one may start. */
  drained(id: string): void {
    this.queue = this.queue.filter((w) => w.id !== id);
    this.recompute();
  }

  /** Pins or mounted sessions changed. */
  recompute(): void {
    if (this.disposed) return;
    const next = this.queue.filter((w) => this.eligible(w.id)).slice(0, DRAINS_AT_ONCE);
    const same = next.length === this.running.length && next.every((w, i) => w.id === this.running[i].id);
    if (same) return;
    this.running = next;
    this.deps.onRunning(next);
  }

  queued(): DrainTarget[] {
    return [...this.queue];
  }

  dispose(): void {
    this.disposed = true;
    if (this.timer !== null) this.deps.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  private eligible(id: string): boolean {
    return id !== this.current && id !== this.lastRouted && !this.deps.isBusy(id);
  }

  private schedule(ms: number) {
    if (this.timer !== null) this.deps.clock.clearTimeout(this.timer);
    this.timer = this.deps.clock.setTimeout(() => this.run(), ms);
  }

  private run() {
    this.timer = null;
    if (this.disposed) return;
    const now = this.deps.clock.now();
    if (this.current && now - this.routedAt < RECENT_OPEN_MS) {
      this.schedule(POSTPONE_MS);
      return;
    }
    void this.refill();
    this.schedule(RUN_INTERVAL_MS);
  }

  private async refill() {
    // The last round is still going: let it finish before listing again.
    if (this.refilling || this.queue.some((w) => this.eligible(w.id))) return;
    this.refilling = true;
    let list: DrainTarget[];
    try {
      list = await this.deps.listWorkspaces();
    } catch {
      return;
    } finally {
      this.refilling = false;
    }
    if (this.disposed) return;
    this.queue = list
      .filter((w) => w && typeof w.id === 'string' && this.eligible(w.id))
      .map((w) => ({ id: w.id, name: w.name || 'Workspace' }));
    this.recompute();
  }
}

/**
 * The end of one drain: at once when sync is off for the workspace, 15 s
 * after it connected, 30 s while it is not connected (started over whenever
 * that changes), and in any case 45 s after it started. Calls `onDrained`
 * at most once.
 */
export class DrainTimer {
  private done = false;
  private phase: unknown = null;
  private cap: unknown;

  constructor(
    private readonly clock: Clock,
    private readonly onDrained: () => void,
  ) {
    this.cap = clock.setTimeout(() => this.finish(), DRAIN_MAX_MS);
    this.arm(false);
  }

  setConnected(connected: boolean): void {
    this.arm(connected);
  }

  syncDisabled(): void {
    this.finish();
  }

  stop(): void {
    this.done = true;
    this.clear();
  }

  private arm(connected: boolean) {
    if (this.done) return;
    if (this.phase !== null) this.clock.clearTimeout(this.phase);
    this.phase = this.clock.setTimeout(() => this.finish(), connected ? DRAIN_CONNECTED_MS : DRAIN_UNCONNECTED_MS);
  }

  private clear() {
    if (this.phase !== null) this.clock.clearTimeout(this.phase);
    this.clock.clearTimeout(this.cap);
    this.phase = null;
  }

  private finish() {
    if (this.done) return;
    this.done = true;
    this.clear();
    this.onDrained();
  }
}
