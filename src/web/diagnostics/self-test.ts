// The self-test model: checks grouped by layer, a runner that turns each
// outcome (a thrown error included) into a logged verdict, and the counts the
// page's header shows.

export type LogLevel = 'info' | 'ok' | 'warn' | 'error';

export interface LogLine {
  /** Time of day with milliseconds, "HH:MM:SS.mmm". */
  time: string;
  level: LogLevel;
  message: string;
}

export function logLine(level: LogLevel, message: string, now: Date = new Date()): LogLine {
  return { time: now.toISOString().slice(11, 23), level, message };
}

/** One line per entry: "[time] LEVEL message", the level padded to five characters. */
export function formatLog(lines: readonly LogLine[]): string {
  return lines.map((l) => `[${l.time}] ${l.level.toUpperCase().padEnd(5)} ${l.message}`).join('\n');
}

export type Layer = 'crypto' | 'access' | 'sync';

export const LAYER_TITLES: Record<Layer, string> = {
  crypto: 'Crypto self-tests',
  access: 'Server access control',
  sync: 'Live encrypted sync',
};

export const LAYERS: readonly Layer[] = ['crypto', 'access', 'sync'];

export type Verdict = 'pass' | 'warn' | 'fail';

export interface TestResult {
  status: Verdict;
  detail: string;
  evidence?: string[];
}

export interface SelfTestContext {
  workspace: { id: string; name?: string; ownerId?: string; type?: string; [k: string]: unknown };
  currentUser: { id?: string; superAdmin?: boolean; [k: string]: unknown } | null;
  synced: boolean;
  wsUrl: string | null;
}

export interface SelfTest {
  id: string;
  audit: string[];
  title: string;
  layer: Layer;
  note?: string;
  heavy?: boolean;
  run(ctx: SelfTestContext): Promise<TestResult>;
}

/** A workspace counts as synced unless it is a local one. */
export function isSyncedWorkspace(workspace: { ownerId?: unknown; owner?: unknown }): boolean {
  return workspace.ownerId !== 'local' && workspace.owner !== 'local';
}

/** The sync socket of the test pages: the session's server with "ws" for "http", or null without a session. */
export function syncSocketUrl(auth: { serverUrl?: string | null; token?: string | null } | null | undefined, workspaceId: string): string | null {
  if (!auth?.serverUrl || !auth.token) return null;
  return auth.serverUrl.replace(/^http/, 'ws') + '/sync/' + workspaceId + '?token=' + encodeURIComponent(auth.token);
}

export async function runOne(test: SelfTest, ctx: SelfTestContext): Promise<TestResult> {
  try {
    return await test.run(ctx);
  } catch (err) {
    return { status: 'fail', detail: err instanceof Error && err.message ? err.message : String(err) };
  }
}

const LEVEL: Record<Verdict, LogLevel> = { pass: 'ok', warn: 'warn', fail: 'error' };

/** The log lines of one result: title, tags and detail, then each piece of evidence. */
export function resultLines(test: SelfTest, r: TestResult, now?: Date): LogLine[] {
  const tags = test.audit.length ? ` [${test.audit.join(' ')}]` : '';
  const lines = [logLine(LEVEL[r.status], `${test.title}${tags} — ${r.detail}`, now)];
  for (const e of r.evidence ?? []) lines.push(logLine('info', '  ' + e, now));
  return lines;
}

export interface RunCounts {
  run: number;
  passed: number;
  failed: number;
  /** Warnings count as skipped. */
  skipped: number;
}

export function countResults(results: Iterable<TestResult>): RunCounts {
  const c: RunCounts = { run: 0, passed: 0, failed: 0, skipped: 0 };
  for (const r of results) {
    c.run++;
    if (r.status === 'pass') c.passed++;
    else if (r.status === 'fail') c.failed++;
    else c.skipped++;
  }
  return c;
}

export interface RunHooks {
  log(lines: LogLine[]): void;
  result(id: string, r: TestResult): void;
}

/** Runs the tests one after another, logging each verdict as it comes. */
export async function runTests(tests: readonly SelfTest[], ctx: SelfTestContext, hooks: RunHooks): Promise<Map<string, TestResult>> {
  const results = new Map<string, TestResult>();
  for (const t of tests) {
    const r = await runOne(t, ctx);
    results.set(t.id, r);
    hooks.result(t.id, r);
    hooks.log(resultLines(t, r));
  }
  return results;
}

/** "Run all": every check that is not heavy, framed by a start and a done line. */
export async function runAll(tests: readonly SelfTest[], ctx: SelfTestContext, hooks: RunHooks): Promise<RunCounts> {
  const chosen = tests.filter((t) => !t.heavy);
  hooks.log([logLine('info', `=== Running ${chosen.length} checks (heavy checks excluded) ===`)]);
  const results = await runTests(chosen, ctx, hooks);
  const c = countResults(results.values());
  hooks.log([logLine('info', `=== Done: ${c.passed} passed, ${c.failed} failed, ${c.skipped} skipped ===`)]);
  return c;
}

export const pass = (detail: string, evidence?: string[]): TestResult => ({ status: 'pass', detail, evidence });
export const warn = (detail: string, evidence?: string[]): TestResult => ({ status: 'warn', detail, evidence });
export const fail = (detail: string, evidence?: string[]): TestResult => ({ status: 'fail', detail, evidence });
