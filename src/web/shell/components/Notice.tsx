import type { ReactNode } from 'react';

/** A plain statement in place of a page: something is not there, or not yet. */
export function Notice({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div className="tq-notice" role="status">
      <h2>{title}</h2>
      {children ? <p>{children}</p> : null}
    </div>
  );
}
