// The end-to-end encryption test page: one scratch document edited over its
// own socket under either the workspace's real key or a demo key from a
// passphrase, with every frame on the wire shown as the service sees it.

import { useEffect, useMemo, useRef, useState } from 'react';
import { sodiumReady } from '../../shared/crypto.ts';
import { createCollabEditor } from '../editor/setup.ts';
import { EncryptionAccessPanel } from '../settings/EncryptionSettings.tsx';
import { useWorkspaceEncryption } from '../workspace/context.tsx';
import { isSuperAdmin } from './access.ts';
import { DEMO_PASSPHRASE, E2EE_TEST_FILE, demoKey, useE2eeTestDoc, type E2eeTestDocOptions } from './e2ee-test-doc.ts';
import { syncSocketUrl } from './self-test.ts';

export interface E2eeTestPageProps {
  workspace: { id: string; name?: string };
  currentUser: { id?: string; name?: string | null; email?: string | null; superAdmin?: unknown } | null;
  desktopAuth?: { serverUrl?: string | null; token?: string | null } | null;
  /** For tests: the socket of the harness. */
  createSocket?: E2eeTestDocOptions['createSocket'];
  /** For tests: leave out the members panel, which talks to the service. */
  hideMembers?: boolean;
}

type KeySource = 'org' | 'passphrase';

export function E2eeTestPage(props: E2eeTestPageProps) {
  if (!isSuperAdmin(props.currentUser)) return <p style={{ padding: 32 }}>Not available.</p>;
  return <TestPanel {...props} />;
}

function usePassphraseKey(passphrase: string, enabled: boolean): Uint8Array | null {
  const [key, setKey] = useState<Uint8Array | null>(null);
  useEffect(() => {
    setKey(null);
    if (!enabled || !passphrase) return;
    let alive = true;
    void sodiumReady().then(() => alive && setKey(demoKey(passphrase)));
    return () => {
      alive = false;
    };
  }, [passphrase, enabled]);
  return key;
}

function TestPanel({ workspace, currentUser, desktopAuth, createSocket, hideMembers }: E2eeTestPageProps) {
  const keyContext = useWorkspaceEncryption();
  const [source, setSource] = useState<KeySource>('org');
  const [passphrase, setPassphrase] = useState(DEMO_PASSPHRASE);
  const demo = usePassphraseKey(passphrase, source === 'passphrase');
  const key = source === 'org' ? keyContext?.orgKey ?? null : demo;
  const wsUrl = syncSocketUrl(desktopAuth, workspace.id);
  const user = useMemo(() => currentUser && { id: currentUser.id, name: currentUser.name, email: currentUser.email }, [currentUser]);
  const t = useE2eeTestDoc({ workspaceId: workspace.id, fileId: E2EE_TEST_FILE, key, wsUrl, user, createSocket });

  const editorHost = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (!editorHost.current || !t.ytext) return;
    const { view, undoManager } = createCollabEditor(editorHost.current, { ytext: t.ytext, awareness: t.awareness });
    return () => {
      view.destroy();
      undoManager?.destroy();
    };
  }, [t.ytext, t.awareness]);

  const status = !key ? 'Waiting for key…' : t.connected ? 'Connected' : 'Connecting…';
  const toggle = (value: KeySource, label: string) => (
    <label style={{ display: 'inline-flex', gap: 6, alignItems: 'center' }}>
      <input type="radio" name="e2ee-key-source" checked={source === value} onChange={() => setSource(value)} />
      {label}
    </label>
  );

  return (
    <div style={{ padding: 24, display: 'flex', flexDirection: 'column', gap: 14, font: 'var(--tq-fz-ui) var(--tq-sans)', color: 'var(--tq-fg)' }}>
      <h2 style={{ margin: 0, fontSize: 18 }}>End-to-end encryption test</h2>
      <div role="radiogroup" aria-label="Key source" style={{ display: 'flex', gap: 16 }}>
        {toggle('org', 'Org key (real hierarchy)')}
        {toggle('passphrase', 'Passphrase (demo)')}
      </div>
      {source === 'passphrase' && (
        <label style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
          Passphrase
          <input type="password" autoComplete="off" value={passphrase} onChange={(e) => setPassphrase(e.target.value)} style={{ flex: 1, maxWidth: 360, padding: '3px 6px' }} />
        </label>
      )}
      {!wsUrl && <p style={{ margin: 0, color: 'var(--tq-warn)' }}>No desktop session: there is no sync socket to test against.</p>}
      {t.error && <p role="alert" style={{ margin: 0, color: 'var(--tq-err)' }}>{t.error}</p>}
      <div data-testid="e2ee-status" style={{ display: 'flex', gap: 14, flexWrap: 'wrap', alignItems: 'center', fontSize: 'var(--tq-fz-meta)' }}>
        <strong>{status}</strong>
        <span>Key {t.keyFingerprint ?? '—'}</span>
        <span>Identity {t.identityFingerprint ?? '—'}</span>
        <span style={{ display: 'inline-flex', gap: 6 }}>
          {t.peers.map((p) => (
            <span key={p.clientId} style={{ color: p.color }}>
              ● {p.name}
            </span>
          ))}
        </span>
      </div>
      <table data-testid="e2ee-frames" style={{ borderCollapse: 'collapse', font: 'var(--tq-fz-meta) var(--tq-mono)' }}>
        <thead>
          <tr style={{ textAlign: 'left', color: 'var(--tq-fg-3)' }}>
            <th>dir</th>
            <th>kind</th>
            <th>seq</th>
            <th>bytes</th>
            <th>ciphertext</th>
            <th>verdict</th>
          </tr>
        </thead>
        <tbody>
          {t.frames.map((f, i) => (
            <tr key={i}>
              <td>{f.direction === 'sent' ? '→' : '←'}</td>
              <td>{f.kind}</td>
              <td>{f.seq ?? ''}</td>
              <td>{f.size}</td>
              <td>{f.head}</td>
              <td style={{ color: f.verdict === 'no plaintext' ? 'var(--tq-fg-2)' : 'var(--tq-err)' }}>{f.verdict}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <div ref={editorHost} style={{ border: '1px solid var(--tq-border)', borderRadius: 'var(--tq-r-2)', minHeight: 160 }} />
      {source === 'org' && currentUser?.id && !hideMembers && (
        <section>
          <h3 style={{ margin: '8px 0', fontSize: 14 }}>Members in this org</h3>
          <EncryptionAccessPanel workspaceId={workspace.id} selfUserId={currentUser.id} />
        </section>
      )}
    </div>
  );
}
