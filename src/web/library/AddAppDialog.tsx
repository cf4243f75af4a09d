// The "New app" panel at the top of the apps library: five doors into the
// workspace, each ending in the app model's writes and handing the new app's
// name back to the library.

import { Check, Copy } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { versionLabel, type AppSyncView } from '../../shared/app-install.ts';
import { appActiveHosts } from '../../shared/app-scope.ts';
import type { AppFileAccess } from '../../shared/install-assets.ts';
import { useInstalledApps } from '../apps/installed-apps.ts';
import { Select } from '../controls/Select.tsx';
import { ForkConfirmDialog } from '../gallery/fork.tsx';
import { fetchAppFromUrl } from '../gallery/fetch-app.ts';
import { HostsLine } from '../gallery/hosts-line.tsx';
import { copyText } from '../lib/clipboard.ts';
import { errorText } from '../lib/api';
import { buildAppPrompt, singleFileAppPrompt } from '../prompts/prompts.ts';
import { Button } from '../shell/components/Button';
import { COPIED_MS } from '../studio/parts.tsx';
import {
  ADD_APP_DOORS,
  addPastedApp,
  appSlugFromName,
  checkPastedApp,
  copyApp,
  copyNameFill,
  fetchUrlApp,
  installFetchedApp,
  startApp,
  type AddAppDoor,
  type FetchedApp,
} from './add-app.ts';

export function CopyButton({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const copy = () => {
    void copyText(text).then((ok) => {
      if (!ok) return;
      setCopied(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), COPIED_MS);
    });
  };
  return (
    <Button variant="secondary" size="sm" onClick={copy}>
      {copied ? <Check size={13} aria-hidden="true" /> : <Copy size={13} aria-hidden="true" />} {copied ? 'Copied' : 'Copy'}
    </Button>
  );
}

const DOOR_LABELS: Record<AddAppDoor, string> = {
  agent: 'Ask an agent',
  start: 'Start it yourself',
  paste: 'Paste a single file',
  url: 'Fork from a URL',
  copy: 'Copy one of yours',
};

export interface AddAppDialogProps {
  workspace: { id: string; name?: string | null };
  fileOps: AppFileAccess;
  hub: AppSyncView;
  onCreated(name: string, options?: { openBuild: true }): void;
  onClose(): void;
  initialDoor?: AddAppDoor | null;
}

export function AddAppDialog({ workspace, fileOps, hub, onCreated, onClose, initialDoor }: AddAppDialogProps) {
  const { apps, records } = useInstalledApps(hub);
  const [door, setDoor] = useState<AddAppDoor>(initialDoor ?? 'agent');
  const [agentName, setAgentName] = useState('');
  const [startName, setStartName] = useState('');
  const [pasted, setPasted] = useState('');
  const [address, setAddress] = useState('');
  const [fetched, setFetched] = useState<FetchedApp | null>(null);
  const [copyFrom, setCopyFrom] = useState('');
  const [copyName, setCopyName] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [promptCopied, setPromptCopied] = useState(false);

  const doors = ADD_APP_DOORS.filter((d) => d !== 'copy' || apps.length > 0);
  const names = apps.map((a) => a.name);

  // One operation at a time; a door switch during one does not cancel it.
  const run = async (action: () => Promise<void>, fallback: string) => {
    if (busy) return;
    setBusy(true);
    setError('');
    try {
      await action();
    } catch (e) {
      setError(errorText(e, fallback));
    } finally {
      setBusy(false);
    }
  };

  const create = () => {
    if (!startName.trim()) return;
    void run(async () => onCreated(await startApp(fileOps, names, startName), { openBuild: true }), 'Could not create the app.');
  };
  const paste = checkPastedApp(pasted);
  const addPasted = () => void run(async () => onCreated(await addPastedApp(fileOps, pasted)), 'Could not add the app.');
  const fetchIt = () => {
    if (!address.trim()) return;
    void run(async () => setFetched(await fetchUrlApp(address, fetchAppFromUrl)), 'Could not fetch that app.');
  };
  const confirmFetched = () => {
    const app = fetched;
    if (!app) return;
    void run(async () => {
      try {
        const name = await installFetchedApp(fileOps, app);
        setFetched(null);
        onCreated(name);
      } catch (e) {
        setFetched(null);
        throw e;
      }
    }, 'Could not add the app.');
  };
  const copy = () => {
    if (!copyFrom || !copyName.trim()) return;
    void run(async () => onCreated(await copyApp(fileOps, hub, apps, copyFrom, copyName)), 'Could not copy the app.');
  };
  const copySource = records.get(copyFrom);

  const errorLine = error ? <p className="tq-error tq-add-error">{error}</p> : null;
  return (
    <section className="tq-add-app" aria-label="New app" data-door={door}>
      <div className="tq-add-head">
        <h2>New app</h2>
        <Button variant="secondary" size="sm" onClick={onClose}>
          Close
        </Button>
      </div>
      <div className="tq-add-doors" role="group" aria-label="Ways to add an app">
        {doors.map((d) => (
          <button
            key={d}
            type="button"
            className={d === door ? 'tq-add-door tq-add-door-on' : 'tq-add-door'}
            aria-pressed={d === door}
            onClick={() => {
              setDoor(d);
              setError('');
            }}
          >
            {DOOR_LABELS[d]}
          </button>
        ))}
      </div>
      {door === 'agent' && (
        <div className="tq-add-body">
          <p>
            Hand this to an agent with a seat in this workspace. It writes the app and pushes it here; nothing to publish, and every device gets it as it syncs. Every push is
            kept, so an earlier one is always there to open under Versions.
          </p>
          <div className="tq-add-row">
            <input className="tq-input" placeholder="App name (optional)" aria-label="App name (optional)" value={agentName} onChange={(e) => setAgentName(e.target.value)} />
            <CopyButton text={buildAppPrompt(workspace.name || '', agentName.trim() || null)} />
          </div>
          <p className="tq-muted">Seats: Settings → People → Agent seats</p>
          <pre className="tq-add-prompt">{buildAppPrompt(workspace.name || '', agentName.trim() || null)}</pre>
        </div>
      )}
      {door === 'start' && (
        <div className="tq-add-body">
          <p>A real, runnable app from a starter file, ready to change in Build. It talks to nothing outside this workspace until you give it a reason to.</p>
          <label className="tq-add-label">
            App name
            <input
              className="tq-input"
              placeholder="What is it called?"
              value={startName}
              onChange={(e) => setStartName(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && !busy) create();
              }}
            />
          </label>
          {startName.trim() && <p className="tq-mono tq-muted">_tqApps/{appSlugFromName(startName.trim())}/</p>}
          <Button disabled={!startName.trim() || busy} onClick={create}>
            {busy ? 'Creating…' : 'Create and open'}
          </Button>
          {errorLine}
        </div>
      )}
      {door === 'paste' && (
        <div className="tq-add-body">
          <p>
            One self-contained index.html with an inline manifest. Any LLM can write one from{' '}
            <button
              type="button"
              className="tq-link-button"
              onClick={() =>
                void copyText(singleFileAppPrompt()).then((ok) => {
                  if (!ok) return;
                  setPromptCopied(true);
                  setTimeout(() => setPromptCopied(false), COPIED_MS);
                })
              }
            >
              this prompt
            </button>
            .{promptCopied && <span className="tq-muted"> Copied</span>}
          </p>
          <textarea className="tq-input tq-mono tq-add-paste" placeholder="<!doctype html> …" spellCheck={false} aria-label="Single-file app" value={pasted} onChange={(e) => setPasted(e.target.value)} />
          {paste && !paste.ok && <p className="tq-error">{paste.error}</p>}
          {paste?.ok && (
            <div className="tq-add-found">
              <strong>{paste.manifest.displayName || paste.manifest.name}</strong>
              <span className="tq-mono tq-muted">
                {paste.manifest.name} · v{paste.manifest.version}
              </span>
              {paste.hosts.ok ? <HostsLine hosts={paste.hosts.hosts} /> : <p className="tq-error">{paste.hosts.error}</p>}
              <Button disabled={busy || !paste.hosts.ok} onClick={addPasted}>
                {busy ? 'Adding…' : 'Add to workspace'}
              </Button>
            </div>
          )}
          {errorLine}
        </div>
      )}
      {door === 'url' && (
        <div className="tq-add-body">
          <p>Copy a built app (tq.json + index.html + assets) from where it’s hosted, once. Nothing re-fetches it later: a newer build there is a new fork, not an update.</p>
          <div className="tq-add-row">
            <input
              className="tq-input tq-mono"
              placeholder="https://example.com/apps/notes/"
              aria-label="Address of the app"
              value={address}
              onChange={(e) => setAddress(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && address.trim()) fetchIt();
              }}
            />
            <Button disabled={busy || !address.trim()} onClick={fetchIt}>
              {busy && !fetched ? 'Fetching…' : 'Fetch'}
            </Button>
          </div>
          {errorLine}
          {fetched && <ForkConfirmDialog target={{ ...fetched.target, id: '', ontoExisting: false }} warnings={fetched.warnings} busy={busy} onConfirm={confirmFetched} onCancel={() => setFetched(null)} />}
        </div>
      )}
      {door === 'copy' && (
        <div className="tq-add-body">
          <p>A copy of an app already here, at the version it is running, under its own name. Its data does not come with it: the copy is a new app and starts empty.</p>
          <label className="tq-add-label">
            App to copy
            <Select
              ariaLabel="App to copy"
              value={copyFrom}
              options={[
                { value: '', label: 'Which app…', disabled: true },
                ...apps.map((a) => ({ value: a.name, label: `${a.displayName || a.name} · ${versionLabel(a.version)}` })),
              ]}
              onChange={(name) => {
                setCopyFrom(name);
                setCopyName((cur) => copyNameFill(cur, apps.find((a) => a.name === name)));
              }}
            />
          </label>
          <label className="tq-add-label">
            Name for the copy
            <input className="tq-input" placeholder="Call the copy…" value={copyName} onChange={(e) => setCopyName(e.target.value)} />
          </label>
          <Button disabled={!copyFrom || !copyName.trim() || busy} onClick={copy}>
            {busy ? 'Copying…' : 'Copy'}
          </Button>
          {copySource && <HostsLine hosts={appActiveHosts(copySource)} />}
          {errorLine}
        </div>
      )}
    </section>
  );
}
