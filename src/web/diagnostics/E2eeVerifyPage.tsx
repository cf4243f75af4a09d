// The encryption self-test page: every check listed by layer, run all of
// them, one layer or one check, and read or copy what each found.

import { useCallback, useMemo, useRef, useState } from 'react';
import { apiClient } from '../lib/api.ts';
import { isSuperAdmin } from './access.ts';
import { allChecks, type CheckApi } from './checks.ts';
import { LogView } from './LogView.tsx';
import {
  LAYERS,
  LAYER_TITLES,
  countResults,
  isSyncedWorkspace,
  logLine,
  runAll,
  runTests,
  syncSocketUrl,
  type Layer,
  type LogLine,
  type SelfTest,
  type SelfTestContext,
  type TestResult,
} from './self-test.ts';

export interface E2eeVerifyPageProps {
  workspace: SelfTestContext['workspace'];
  currentUser: SelfTestContext['currentUser'];
  desktopAuth?: { serverUrl?: string | null; token?: string | null } | null;
  /** The checks to offer; those of the service the client talks to by default. */
  checks?: SelfTest[];
  api?: CheckApi;
}

export function E2eeVerifyPage(props: E2eeVerifyPageProps) {
  if (!isSuperAdmin(props.currentUser)) return <p style={{ padding: 32 }}>Not available.</p>;
  return <VerifyPanel {...props} />;
}

const VERDICT_COLOR: Record<TestResult['status'], string> = { pass: 'var(--tq-ok, #2f8f4e)', warn: 'var(--tq-warn)', fail: 'var(--tq-err)' };

function VerifyPanel({ workspace, currentUser, desktopAuth, checks, api = apiClient }: E2eeVerifyPageProps) {
  const tests = useMemo(() => checks ?? allChecks({ api }), [checks, api]);
  const [lines, setLines] = useState<LogLine[]>([]);
  const [results, setResults] = useState<Record<string, TestResult>>({});
  const [running, setRunning] = useState(false);
  const synced = isSyncedWorkspace(workspace);
  const ctx: SelfTestContext = { workspace, currentUser, synced, wsUrl: syncSocketUrl(desktopAuth, workspace.id) };
  const ctxRef = useRef(ctx);
  ctxRef.current = ctx;

  const hooks = useMemo(
    () => ({
      log: (l: LogLine[]) => setLines((prev) => [...prev, ...l]),
      result: (id: string, r: TestResult) => setResults((prev) => ({ ...prev, [id]: r })),
    }),
    [],
  );

  const start = useCallback(
    async (fn: () => Promise<unknown>) => {
      if (running) return;
      setRunning(true);
      try {
        await fn();
      } catch (err) {
        hooks.log([logLine('error', err instanceof Error ? err.message : String(err))]);
      } finally {
        setRunning(false);
      }
    },
    [running, hooks],
  );

  const counts = countResults(Object.values(results));

  return (
    <div style={{ padding: 24, display: 'flex', flexDirection: 'column', gap: 16, font: 'var(--tq-fz-ui) var(--tq-sans)', color: 'var(--tq-fg)' }}>
      <header style={{ display: 'flex', alignItems: 'center', gap: 12, flexWrap: 'wrap' }}>
        <h2 style={{ margin: 0, fontSize: 18 }}>E2EE Verification</h2>
        <span data-testid="verify-counts" style={{ color: 'var(--tq-fg-2)' }}>
          {`${counts.run} run · ${counts.failed} failed · ${counts.passed} passed · ${counts.skipped} skipped`}
        </span>
        <span style={{ flex: 1 }} />
        <button
          type="button"
          className="tq-btn tq-btn-primary tq-btn-sm"
          disabled={running}
          onClick={() =>
            void start(async () => {
              setLines([]);
              setResults({});
              await runAll(tests, ctxRef.current, hooks);
            })
          }
        >
          Run all
        </button>
      </header>
      {!synced && <p style={{ margin: 0, color: 'var(--tq-warn)' }}>This is a local workspace: its access and sync checks will skip.</p>}
      {LAYERS.map((layer: Layer) => {
        const group = tests.filter((t) => t.layer === layer);
        if (group.length === 0) return null;
        return (
          <section key={layer} aria-label={LAYER_TITLES[layer]}>
            <div style={{ display: 'flex', alignItems: 'center', gap: 8, marginBottom: 6 }}>
              <h3 style={{ margin: 0, fontSize: 14 }}>{LAYER_TITLES[layer]}</h3>
              <button type="button" className="tq-btn tq-btn-secondary tq-btn-sm" disabled={running} onClick={() => void start(() => runTests(group, ctxRef.current, hooks))}>
                run group
              </button>
            </div>
            <ul style={{ listStyle: 'none', margin: 0, padding: 0, display: 'flex', flexDirection: 'column', gap: 4 }}>
              {group.map((t) => {
                const r = results[t.id];
                return (
                  <li key={t.id} data-check={t.id} style={{ display: 'flex', alignItems: 'baseline', gap: 8 }}>
                    <span style={{ width: 40, font: '600 var(--tq-fz-meta) var(--tq-sans)', color: r ? VERDICT_COLOR[r.status] : 'var(--tq-fg-4)' }}>
                      {r ? r.status.toUpperCase() : '—'}
                    </span>
                    <span style={{ flex: 1, minWidth: 0 }}>
                      {t.title}
                      {t.heavy && <span style={{ color: 'var(--tq-fg-3)' }}> (heavy)</span>}
                      <span style={{ color: 'var(--tq-fg-3)', font: 'var(--tq-fz-meta) var(--tq-mono)' }}> {t.id}</span>
                      {r && <div style={{ color: 'var(--tq-fg-2)', fontSize: 'var(--tq-fz-meta)' }}>{r.detail}</div>}
                    </span>
                    <button type="button" className="tq-btn tq-btn-secondary tq-btn-sm" disabled={running} onClick={() => void start(() => runTests([t], ctxRef.current, hooks))}>
                      run
                    </button>
                  </li>
                );
              })}
            </ul>
          </section>
        );
      })}
      <LogView lines={lines} />
    </div>
  );
}
