// The agent seats of a workspace, at the foot of its People page. The
// credential of a new seat lives only in this component's state while its
// panel is open: "Done", or opening the form again, drops it for good.

import { useCallback, useEffect, useRef, useState, type CSSProperties, type FormEvent } from 'react';
import { Bot, Check, ChevronDown, ChevronRight, Copy, Download, Trash2 } from 'lucide-react';
import { apiClient, errorText, getServerUrl } from '../lib/api.ts';
import { loadIdentity } from '../lib/key-store.ts';
import { saveAsDownload } from '../lib/save-download.ts';
import { resolveWorkspaceKey } from '../lib/workspace-keys.ts';
import { generateIdentity, initCrypto, publicIdentity } from '../../shared/crypto.ts';
import { makeWorkspaceKeyGrant } from '../../shared/e2ee-keys.ts';
import { encodeAgentCredential } from '../../shared/agent-seat.ts';
import { Button } from '../shell/components/Button.tsx';
import { useConfirm } from '../shell/components/use-confirm.tsx';
import { buildSeatFile, cliInstallLine, mcpInstallLine, SEAT_PROMPT, seatApiBase, seatFileName, stripOneSlash, timeAgo } from './seat-file.ts';
import { grantSeatKey, mintSeat, type SeatDeps, type SeatRecord } from './seat-actions.ts';

export const defaultSeatDeps: SeatDeps = {
  api: apiClient,
  crypto: {
    initCrypto,
    loadIdentity,
    resolveWorkspaceKey: (ws, user, identity) => resolveWorkspaceKey(ws, user, identity),
    generateIdentity,
    publicIdentity,
    makeWorkspaceKeyGrant,
    encodeAgentCredential,
  },
  apiBase: () => seatApiBase(getServerUrl(), typeof location === 'undefined' ? '' : location.origin),
};

export interface SeatUi {
  writeClipboard(text: string): Promise<void>;
  /** Hands a file to the person as a download. */
  download(fileName: string, text: string, type: string): void;
  now(): Date;
}

export function downloadText(fileName: string, text: string, type: string): void {
  saveAsDownload(fileName, new Blob([text], { type }));
}

export const defaultSeatUi: SeatUi = {
  writeClipboard: async (text) => {
    await navigator.clipboard.writeText(text);
  },
  download: downloadText,
  now: () => new Date(),
};

const muted: CSSProperties = { color: 'var(--tq-fg-3)', fontSize: 'var(--tq-fz-meta)' };
const mono: CSSProperties = { fontFamily: 'var(--tq-mono)' };
const errorLine: CSSProperties = { color: 'var(--tq-err)' };
const chip: CSSProperties = { display: 'inline-flex', alignItems: 'center', gap: 4, padding: '1px 8px', borderRadius: 999, border: '1px solid var(--tq-border)', fontSize: 'var(--tq-fz-meta)' };
const box: CSSProperties = { border: '1px solid var(--tq-border)', borderRadius: 8, padding: 14, margin: '10px 0', background: 'var(--tq-bg-sub)' };

export function CopyBlock({ label, text, copied, onCopy, prose = false }: { label: string; text: string; copied: boolean; onCopy: () => void; prose?: boolean }) {
  const pre = useRef<HTMLPreElement>(null);
  const selectAll = () => {
    const el = pre.current;
    const sel = typeof window !== 'undefined' ? window.getSelection() : null;
    if (!el || !sel) return;
    const range = document.createRange();
    range.selectNodeContents(el);
    sel.removeAllRanges();
    sel.addRange(range);
  };
  return (
    <div className="tq-copy-block" style={{ margin: '8px 0' }}>
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between' }}>
        <span style={muted}>{label}</span>
        <button type="button" className="tq-link-btn" onClick={onCopy}>
          {copied ? <Check size={12} aria-hidden="true" /> : <Copy size={12} aria-hidden="true" />} {copied ? 'Copied' : 'Copy'}
        </button>
      </div>
      <pre
        ref={pre}
        onClick={selectAll}
        style={
          prose
            ? { whiteSpace: 'pre-wrap', fontFamily: 'var(--tq-sans)', fontSize: 12.5, margin: '4px 0 0' }
            : { whiteSpace: 'pre-wrap', wordBreak: 'break-all', fontFamily: 'var(--tq-mono)', fontSize: 11, margin: '4px 0 0' }
        }
      >
        {text}
      </pre>
    </div>
  );
}

export function NewAgentSeatForm({ workspaceName, busy, onSubmit, onCancel }: { workspaceName: string; busy: boolean; onSubmit: (name: string) => void; onCancel: () => void }) {
  const [name, setName] = useState('');
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const trimmed = name.trim();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (busy || !trimmed) return;
    onSubmit(trimmed);
  };
  return (
    <form onSubmit={submit} style={box} aria-label="New agent seat">
      <div style={{ fontWeight: 600, marginBottom: 8 }}>New agent seat in {workspaceName}</div>
      <label style={{ display: 'block' }}>
        <span style={muted}>Name</span>
        <input ref={input} aria-label="Name" placeholder="Claude on the laptop" value={name} onChange={(e) => setName(e.target.value)} style={{ display: 'block', width: '100%', marginTop: 4 }} />
      </label>
      <p style={muted}>The seat reads and writes {workspaceName} and nothing else. It cannot see your other workspaces or the people in them.</p>
      <div style={{ display: 'flex', gap: 8 }}>
        <Button type="submit" size="sm" disabled={busy || !trimmed}>
          {busy ? 'Creating…' : 'Create seat'}
        </Button>
        <Button size="sm" variant="secondary" onClick={onCancel}>
          Cancel
        </Button>
      </div>
    </form>
  );
}

type CopyKey = 'say' | 'cred' | 'cli' | 'mcp';

export function SeatCredentialPanel({
  name,
  credential,
  workspace,
  onDone,
  api,
  ui = defaultSeatUi,
}: {
  name: string;
  credential: string;
  workspace: { id: string; name: string };
  onDone: () => void;
  api: string;
  ui?: SeatUi;
}) {
  const [copied, setCopied] = useState<CopyKey | null>(null);
  const [handOpen, setHandOpen] = useState(false);
  const [downloaded, setDownloaded] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const base = stripOneSlash(api);
  const fileName = seatFileName(workspace.name, name);

  const copy = (key: CopyKey, text: string) => {
    ui.writeClipboard(text).then(
      () => {
        setCopied(key);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(null), 1500);
      },
      () => {
        /* no clipboard: nothing to mark */
      },
    );
  };
  const download = () => {
    const text = buildSeatFile({ seatName: name, workspaceName: workspace.name, workspaceId: workspace.id, api, credential, issuedAt: ui.now() });
    ui.download(fileName, text, 'text/markdown');
    setDownloaded(true);
  };

  return (
    <div className="tq-seat-credential" style={box}>
      <div style={{ fontWeight: 600 }}>
        “{name}” can now reach {workspace.name}
      </div>
      <p>
        Save the seat file and give it to your agent. It holds the seat’s token and private keys, it says which workspace they open, and it carries the commands to
        set the agent up. This is the only time any of it is shown; we keep no copy.
      </p>
      <div style={{ display: 'flex', alignItems: 'center', gap: 10, flexWrap: 'wrap' }}>
        <Button size="sm" onClick={download}>
          <Download size={14} aria-hidden="true" /> {downloaded ? 'Download again' : 'Download the seat file'}
        </Button>
        <span style={{ ...mono, ...muted }}>{fileName}</span>
      </div>
      <CopyBlock label="Then tell your agent" text={SEAT_PROMPT} prose copied={copied === 'say'} onCopy={() => copy('say', SEAT_PROMPT)} />
      <p style={muted}>Delete the file once the agent is set up, and revoke the seat here if it ever gets away from you.</p>
      <button type="button" className="tq-link-btn" aria-expanded={handOpen} onClick={() => setHandOpen((o) => !o)}>
        {handOpen ? <ChevronDown size={12} aria-hidden="true" /> : <ChevronRight size={12} aria-hidden="true" />} Set it up by hand instead
      </button>
      {handOpen ? (
        <div>
          <CopyBlock label="Credential" text={credential} copied={copied === 'cred'} onCopy={() => copy('cred', credential)} />
          <CopyBlock label="Terminal (the tq CLI)" text={cliInstallLine(base, credential, name)} copied={copied === 'cli'} onCopy={() => copy('cli', cliInstallLine(base, credential, name))} />
          <CopyBlock label="Claude Code (MCP)" text={mcpInstallLine(base, credential)} copied={copied === 'mcp'} onCopy={() => copy('mcp', mcpInstallLine(base, credential))} />
          <p style={muted}>
            Then: <span style={mono}>tq ls</span>, <span style={mono}>tq write notes/todo.md</span>, <span style={mono}>tq app draft push &lt;app&gt; ./my-app</span>.
            Everything it writes appears on your devices within seconds.
          </p>
        </div>
      ) : null}
      <div style={{ display: 'flex', alignItems: 'center', gap: 10, marginTop: 10 }}>
        <Button size="sm" variant={downloaded ? 'primary' : 'secondary'} onClick={onDone}>
          Done
        </Button>
        {!downloaded ? <span style={muted}>Nothing is saved yet. Done hides the credential for good.</span> : null}
      </div>
    </div>
  );
}

export interface AgentSeatsPanelProps {
  workspace: { id: string; name: string };
  selfUserId: string | null;
  admin: boolean;
  deps?: SeatDeps;
  ui?: SeatUi;
}

export function AgentSeatsPanel({ workspace, selfUserId, admin, deps = defaultSeatDeps, ui = defaultSeatUi }: AgentSeatsPanelProps) {
  const [seats, setSeats] = useState<SeatRecord[]>([]);
  const [formOpen, setFormOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [shown, setShown] = useState<{ name: string; credential: string; api: string } | null>(null);
  const { confirm, confirmDialog } = useConfirm();
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const depsRef = useRef(deps);
  depsRef.current = deps;
  const listRun = useRef(0);
  const reload = useCallback(() => {
    const n = ++listRun.current;
    if (!admin) {
      setSeats([]);
      return;
    }
    depsRef.current.api.listAgentSeats(workspace.id).then(
      (r) => {
        if (alive.current && n === listRun.current && Array.isArray(r?.seats)) setSeats(r.seats as SeatRecord[]);
      },
      () => {
        /* a failed listing leaves the rows as they were */
      },
    );
  }, [workspace.id, admin]);
  useEffect(() => reload(), [reload]);

  const mint = async (name: string) => {
    if (!selfUserId) return;
    setBusy(true);
    setError('');
    try {
      const api = deps.apiBase();
      const result = await mintSeat({ ...deps, apiBase: () => api }, { workspaceId: workspace.id, selfUserId, name }, (seat, credential) => {
        if (!alive.current) return;
        setShown({ name: seat.name || name, credential, api });
        setFormOpen(false);
      });
      if (!alive.current) return;
      if (!result.ok) {
        setError(result.error);
        return;
      }
      if (result.grantError) setError(result.grantError);
      reload();
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const grant = async (seat: SeatRecord) => {
    if (!selfUserId) return;
    setBusy(true);
    setError('');
    try {
      const failure = await grantSeatKey(deps, seat, selfUserId);
      if (!alive.current) return;
      if (failure) setError(failure);
      else reload();
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const revoke = async (seat: SeatRecord) => {
    const ok = await confirm({
      title: 'Revoke this agent seat?',
      tone: 'danger',
      confirmLabel: 'Revoke',
      body: (
        <>
          <b>{seat.name}</b> stops receiving anything from {workspace.name} right away, and its token stops working. What it already synced stays on its side; nothing it
          wrote is removed.
        </>
      ),
    });
    if (!ok) return;
    try {
      await deps.api.revokeAgentSeat(seat.workspaceId, seat.id);
      if (alive.current) setSeats((list) => list.filter((s) => s.id !== seat.id));
    } catch (err) {
      if (alive.current) setError(errorText(err, 'Could not revoke the seat.'));
    }
  };

  return (
    <section className="tq-agent-seats" style={{ marginTop: 28 }}>
      <div style={{ display: 'flex', alignItems: 'flex-start', justifyContent: 'space-between', gap: 12 }}>
        <div>
          <h3 style={{ margin: 0 }}>Agent seats</h3>
          <p style={muted}>A seat lets an agent read and write this workspace through the server, encrypted and signed like any member, with no Tovrin app running.</p>
        </div>
        {admin && !formOpen ? (
          <Button
            size="sm"
            variant="secondary"
            onClick={() => {
              setShown(null);
              setFormOpen(true);
            }}
          >
            <Bot size={14} aria-hidden="true" /> Add agent seat
          </Button>
        ) : null}
      </div>
      {formOpen ? (
        <NewAgentSeatForm
          workspaceName={workspace.name}
          busy={busy}
          onSubmit={(name) => void mint(name)}
          onCancel={() => {
            setFormOpen(false);
            setError('');
          }}
        />
      ) : null}
      {shown ? <SeatCredentialPanel name={shown.name} credential={shown.credential} api={shown.api} workspace={workspace} ui={ui} onDone={() => setShown(null)} /> : null}
      {seats.length > 0 ? (
        <ul style={{ listStyle: 'none', padding: 0, margin: 0 }}>
          {seats.map((s) => (
            <li key={s.id} data-seat={s.id} style={{ display: 'flex', alignItems: 'center', gap: 10, padding: '8px 0', borderBottom: '1px solid var(--tq-divider)' }}>
              <span style={{ display: 'inline-flex', alignItems: 'center', justifyContent: 'center', width: 28, height: 28, borderRadius: 14, background: 'var(--tq-bg-sub)' }}>
                <Bot size={14} aria-hidden="true" />
              </span>
              <span style={{ flex: 1, minWidth: 0 }}>
                <span style={{ display: 'block' }}>{s.name}</span>
                <span style={{ ...mono, ...muted }}>
                  {(s.tokenPrefix ?? '') + '…'}
                  {s.lastUsedAt ? ` · used ${timeAgo(s.lastUsedAt)}` : ' · never used'}
                </span>
              </span>
              {s.hasKey ? (
                <span style={chip}>
                  <Check size={12} aria-hidden="true" /> has key
                </span>
              ) : (
                <Button size="sm" variant="secondary" title="This seat cannot decrypt anything until an admin hands it the workspace key" disabled={busy || !admin} onClick={() => void grant(s)}>
                  grant key
                </Button>
              )}
              {admin ? (
                <Button size="sm" variant="secondary" title="Revoke" aria-label="Revoke" onClick={() => void revoke(s)}>
                  <Trash2 size={14} aria-hidden="true" />
                </Button>
              ) : null}
            </li>
          ))}
        </ul>
      ) : null}
      {error ? (
        <p role="alert" style={errorLine}>
          {error}
        </p>
      ) : null}
      {confirmDialog}
    </section>
  );
}
