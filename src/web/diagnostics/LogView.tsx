// The log of a diagnostics page, newest last, with a button that copies it.

import { Copy } from 'lucide-react';
import { useState } from 'react';
import { formatLog, type LogLevel, type LogLine } from './self-test.ts';

const COLORS: Record<LogLevel, string> = {
  info: 'var(--tq-fg-2)',
  ok: 'var(--tq-ok, #2f8f4e)',
  warn: 'var(--tq-warn)',
  error: 'var(--tq-err)',
};

export function LogView({ lines }: { lines: readonly LogLine[] }) {
  const [copied, setCopied] = useState(false);
  const copy = () => {
    void navigator.clipboard
      ?.writeText(formatLog(lines))
      .then(() => {
        setCopied(true);
        setTimeout(() => setCopied(false), 1500);
      })
      .catch(() => undefined);
  };
  return (
    <section aria-label="Log" style={{ display: 'flex', flexDirection: 'column', minHeight: 0 }}>
      <div style={{ display: 'flex', alignItems: 'center', gap: 8, marginBottom: 6 }}>
        <h3 style={{ margin: 0, fontSize: 13 }}>Log</h3>
        <span style={{ flex: 1 }} />
        <button type="button" className="tq-btn tq-btn-secondary tq-btn-sm" onClick={copy} disabled={lines.length === 0}>
          <Copy size={12} aria-hidden /> {copied ? 'Copied' : 'Copy log'}
        </button>
      </div>
      <div
        data-testid="diag-log"
        style={{
          font: 'var(--tq-fz-meta) var(--tq-mono)',
          background: 'var(--tq-bg-sunk, var(--tq-bg-elev))',
          border: '1px solid var(--tq-border)',
          borderRadius: 'var(--tq-r-2)',
          padding: 8,
          overflow: 'auto',
          maxHeight: 420,
          whiteSpace: 'pre-wrap',
          wordBreak: 'break-word',
        }}
      >
        {lines.map((l, i) => (
          <div key={i} data-level={l.level} style={{ color: COLORS[l.level] }}>
            <span style={{ color: 'var(--tq-fg-3)' }}>{l.time}</span> {l.level.toUpperCase().padEnd(5)} {l.message}
          </div>
        ))}
      </div>
    </section>
  );
}
