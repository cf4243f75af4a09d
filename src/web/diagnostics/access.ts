// Who is offered the diagnostics pages. The encryption pages are for
// operators (accounts with `superAdmin`); the sync panel writes markers into
// real files, so it is also kept from anyone who may not write the workspace.

export interface DiagnosticsViewer {
  superAdmin?: unknown;
}

export interface DiagnosticsWorkspace {
  role?: unknown;
}

/** The roles that may change a workspace's files. */
export const WRITING_ROLES: readonly string[] = ['owner', 'admin', 'member'];

export function mayWriteWorkspace(workspace: DiagnosticsWorkspace | null | undefined): boolean {
  return typeof workspace?.role === 'string' && WRITING_ROLES.includes(workspace.role);
}

export const isSuperAdmin = (user: DiagnosticsViewer | null | undefined): boolean => user?.superAdmin === true;

export type DiagnosticsPage = 'diagnostics' | 'e2ee-test' | 'e2ee-verify';

export interface DiagnosticsLink {
  page: DiagnosticsPage;
  label: string;
  href: string;
}

const LABELS: Record<DiagnosticsPage, string> = {
  diagnostics: 'Sync diagnostics',
  'e2ee-test': 'E2EE test',
  'e2ee-verify': 'E2EE verification',
};

/** Whether a page may render for this person in this workspace. */
export function diagnosticsAllowed(page: DiagnosticsPage, user: DiagnosticsViewer | null | undefined, workspace: DiagnosticsWorkspace | null | undefined): boolean {
  if (page === 'diagnostics') return mayWriteWorkspace(workspace);
  return isSuperAdmin(user);
}

/** The header links: only for operators, never in the blank state, the sync panel only where they may write. */
export function diagnosticsLinks(
  user: DiagnosticsViewer | null | undefined,
  workspace: (DiagnosticsWorkspace & { id: string }) | null | undefined,
  isBlank = false,
): DiagnosticsLink[] {
  if (!workspace || isBlank || !isSuperAdmin(user)) return [];
  const pages: DiagnosticsPage[] = ['diagnostics', 'e2ee-test', 'e2ee-verify'];
  return pages
    .filter((p) => diagnosticsAllowed(p, user, workspace))
    .map((page) => ({ page, label: LABELS[page], href: `/w/${workspace.id}/${page}` }));
}
