// The "History" mode of a text file: fetches the file's retained sealed
// frames, opens them here with the workspace key and hands the readable ones
// to the panel. The service only ever sees ciphertext.

import { useEffect, useState } from 'react';
import { initCrypto } from '../../shared/crypto.ts';
import { apiClient } from '../lib/api.ts';
import type { WorkspaceKeyValue } from '../workspace/context.tsx';
import { openHistoryFrames, participantNames, type OpenedVersion, type StoredHistoryFrame } from './replay.ts';
import { VersionHistoryPanel } from './VersionHistoryPanel.tsx';

export const NO_HISTORY_MESSAGE = 'This file has no synced history yet.';

/** The two service calls the view makes; tests pass their own. */
export interface HistoryService {
  getFileHistory(wsId: string, fileId: string): Promise<{ frames: StoredHistoryFrame[] }>;
  listWorkspaceKeys(wsId: string): Promise<{ participants: unknown[] }>;
}

const defaultService: HistoryService = {
  getFileHistory: (wsId, fileId) => apiClient.getFileHistory(wsId, fileId),
  listWorkspaceKeys: (wsId) => apiClient.listWorkspaceKeys(wsId),
};

export interface FileHistoryViewProps {
  wsId: string;
  path: string;
  enc: WorkspaceKeyValue;
  onRestore(text: string): void;
  service?: HistoryService;
}

type Phase =
  | { phase: 'loading' }
  | { phase: 'error'; message: string }
  | { phase: 'ready'; frames: OpenedVersion[]; names: Map<string, string>; skipped: number; signersChecked: boolean };

export async function loadFileHistory(service: HistoryService, wsId: string, path: string, enc: WorkspaceKeyValue): Promise<Phase> {
  const fileId = enc.fileId(path);
  if (!fileId) return { phase: 'error', message: NO_HISTORY_MESSAGE };
  try {
    let signersChecked = true;
    const [history, participants] = await Promise.all([
      service.getFileHistory(wsId, fileId),
      // Without the participant list every author reads as unknown, which
      // is better than showing no history at all; restores wait for a list.
      service.listWorkspaceKeys(wsId).then(
        (r) => (Array.isArray(r?.participants) ? r.participants : []),
        () => {
          signersChecked = false;
          return [];
        },
      ),
    ]);
    await initCrypto();
    const { frames, skipped } = openHistoryFrames(enc.orgKey, fileId, Array.isArray(history?.frames) ? history.frames : []);
    return { phase: 'ready', frames, names: participantNames(participants), skipped, signersChecked };
  } catch (err) {
    return { phase: 'error', message: err instanceof Error && err.message ? err.message : String(err) };
  }
}

export function FileHistoryView({ wsId, path, enc, onRestore, service = defaultService }: FileHistoryViewProps) {
  const [state, setState] = useState<Phase>({ phase: 'loading' });
  const [attempt, setAttempt] = useState(0);
  // Read on every render: a file opened before its entry arrived (a page
  // just reloaded) has no id yet, and its history loads once the id comes.
  const fileId = enc.fileId(path);

  useEffect(() => {
    let current = true;
    setState({ phase: 'loading' });
    loadFileHistory(service, wsId, path, enc).then((next) => {
      // A load whose file or key changed meanwhile is dropped.
      if (current) setState(next);
    });
    return () => {
      current = false;
    };
  }, [wsId, path, enc, service, fileId, attempt]);

  if (state.phase === 'loading') return <Message text="Decrypting history…" />;
  if (state.phase === 'error') return <Message text={state.message} role="alert" />;
  return (
    <VersionHistoryPanel
      frames={state.frames}
      names={state.names}
      skipped={state.skipped}
      onRestore={onRestore}
      emptyLabel="No synced edits recorded yet."
      onRetrySigners={state.signersChecked ? undefined : () => setAttempt((n) => n + 1)}
    />
  );
}

function Message({ text, role = 'status' }: { text: string; role?: 'status' | 'alert' }) {
  return (
    <p role={role} style={{ padding: 24, margin: 0, color: 'var(--tq-fg-2)', font: 'var(--tq-fz-ui) var(--tq-sans)' }}>
      {text}
    </p>
  );
}
