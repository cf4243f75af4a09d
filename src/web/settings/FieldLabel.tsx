import { Notice } from '../shell/components/Notice.tsx';
import type { ReactNode } from 'react';

/** The small label every settings section puts above its fields. */
export function FieldLabel({ children }: { children?: ReactNode }) {
  return (
    <label
      className="tq-field-label"
      style={{
        display: 'block',
        fontSize: 'var(--tq-fz-meta)',
        fontWeight: 700,
        textTransform: 'uppercase',
        letterSpacing: '0.08em',
        marginBottom: 6,
        color: 'var(--tq-fg-3)',
      }}
    >
      {children}
    </label>
  );
}

/** The title of a settings section. */
export function SectionTitle({ children, aside }: { children?: ReactNode; aside?: ReactNode }) {
  return (
    <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12, marginBottom: 12 }}>
      <h1 style={{ fontSize: 'var(--tq-fz-head)', fontWeight: 600, margin: 0 }}>{children}</h1>
      {aside}
    </div>
  );
}

/** One field of a section: its label, then its content. */
export function Field({ label, children }: { label: ReactNode; children?: ReactNode }) {
  return (
    <section style={{ marginTop: 24 }}>
      <FieldLabel>{label}</FieldLabel>
      {children}
    </section>
  );
}

export function Note({ children }: { children?: ReactNode }) {
  return <p style={{ fontSize: 'var(--tq-fz-meta)', color: 'var(--tq-fg-3)', margin: '6px 0 0' }}>{children}</p>;
}

/** A section that a later release brings: a plain notice in its place. */
export function NotYetHere({ title }: { title: string }) {
  return <Notice title={title}>This section is not here yet.</Notice>;
}
