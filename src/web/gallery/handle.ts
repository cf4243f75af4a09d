// The handle a workspace publishes under. It is set in the workspace's
// settings, while the record a page was given is the one its workspace
// session loaded when it opened: a page that finds no handle there asks the
// service, so a handle set a moment ago counts at once.

import { useEffect, useState } from 'react';
import { apiClient } from '../lib/api';

export function handleOf(record: unknown): string {
  const slug = (record as { slug?: unknown } | null)?.slug;
  return typeof slug === 'string' ? slug : '';
}

/** The workspace's handle; `ask` lets the page look it up at the service when the record has none (and again when the window comes back into use). */
export function useWorkspaceHandle(workspace: { id: string; slug?: string | null }, ask: boolean): string {
  const given = handleOf(workspace);
  const [asked, setAsked] = useState<{ id: string; slug: string } | null>(null);
  const lookUp = ask && !given;
  useEffect(() => {
    if (!lookUp) return;
    let live = true;
    const look = () =>
      apiClient.getWorkspace(workspace.id).then(
        (r) => live && setAsked({ id: workspace.id, slug: handleOf(r) }),
        // Offline or refused: the record's (missing) handle stands.
        () => {},
      );
    void look();
    window.addEventListener('focus', look);
    return () => {
      live = false;
      window.removeEventListener('focus', look);
    };
  }, [lookUp, workspace.id]);
  return given || (asked?.id === workspace.id ? asked.slug : '');
}
