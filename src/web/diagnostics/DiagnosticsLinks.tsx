// The header links to the diagnostics pages, for those who are offered them.

import { Link } from 'react-router';
import { diagnosticsLinks, type DiagnosticsViewer, type DiagnosticsWorkspace } from './access.ts';

export interface DiagnosticsLinksProps {
  currentUser: DiagnosticsViewer | null | undefined;
  workspace: (DiagnosticsWorkspace & { id: string }) | null | undefined;
  isBlank?: boolean;
}

export function DiagnosticsLinks({ currentUser, workspace, isBlank = false }: DiagnosticsLinksProps) {
  const links = diagnosticsLinks(currentUser, workspace, isBlank);
  if (links.length === 0) return null;
  return (
    <nav aria-label="Diagnostics" style={{ display: 'inline-flex', gap: 10, font: 'var(--tq-fz-meta) var(--tq-sans)' }}>
      {links.map((l) => (
        <Link key={l.page} to={l.href} style={{ color: 'var(--tq-hdr-fg-2, var(--tq-fg-2))' }}>
          {l.label}
        </Link>
      ))}
    </nav>
  );
}
