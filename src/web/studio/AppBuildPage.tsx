// The build page: opens (or starts) an app's draft, shows its files in a list
// and a code editor, writes edited files back into the draft, runs the draft
// beside the editor, freezes it into a saved version and throws it away.
// Everything it stores goes through the app model's draft operations.

import { Bot, Check, FileCode, Link as LinkIcon, Play, Trash2, TriangleAlert } from 'lucide-react';
import { systemClipboard } from '../lib/clipboard.ts';
import { useCallback, useEffect, useMemo, useRef, useState, type ComponentType } from 'react';
import { Link, useNavigate } from 'react-router';
import { DRAFT_VERSION, appCodePath, appFileEntries, draftEntry, type AppEntry, type AppSyncView } from '../../shared/app-install.ts';
import { appDataPrefix } from '../../shared/app-scope.ts';
import { discardDraft, draftDataPlan, openDraft, pushDraft, saveDraftAsVersion } from '../../shared/draft-assets.ts';
import { decodeUtf8, encodeUtf8, isEditableFile, readManifestFromFiles, sortAppFiles } from '../../shared/single-file.ts';
import { AppIcon } from '../apps/AppIcon.tsx';
import { AppView } from '../apps/AppView.tsx';
import { IconPicker } from '../apps/IconPicker.tsx';
import { useAppFileEntries, useAppRecord } from '../apps/installed-apps.ts';
import { formatBytes, plural } from '../lib/api.ts';
import { buildAppPrompt } from '../prompts/prompts.ts';
import { appHref, appRunHref } from '../routes/links.ts';
import { Button } from '../shell/components/Button.tsx';
import { ConfirmDialog } from '../shell/components/ConfirmDialog.tsx';
import { useIsMobile } from '../shell/media.ts';
import { usePlatform } from '../routes/platform.ts';
import { useAppTheme } from '../theme/theme.ts';
import { useWorkspaceFiles, type WorkspaceHub } from '../workspace/context.tsx';
import {
  DRAFT_READ_RETRY_MS,
  draftSignature,
  newestSaved,
  openCardShown,
  readOutcome,
  withManifestLook,
  workingCopyComplete,
  type WorkingCopy,
} from './build-model.ts';
import { CodeEditorPane } from './CodeEditorPane.tsx';
import { AppsBreadcrumb, COPIED_MS } from './parts.tsx';
import { SaveVersionDialog } from './SaveVersionDialog.tsx';
import './studio.css';

export interface DraftRunnerProps {
  wsId: string;
  appName: string;
  entry: AppEntry | null;
  hub: WorkspaceHub & AppSyncView;
  localPath: string | null;
}

/** What runs the draft beside the editor; the page's tests put a probe in its place. */
export type DraftRunner = ComponentType<DraftRunnerProps>;

/** The draft in the workspace's app frame, with its own draft-data folder as its data. */
function DraftFrame({ wsId, appName, entry, hub, localPath }: DraftRunnerProps) {
  const theme = useAppTheme();
  const platform = usePlatform();
  return <AppView wsId={wsId} appName={appName} entry={entry} hub={hub} theme={theme} platform={platform} localPath={localPath} version={DRAFT_VERSION} />;
}

export interface AppBuildPageProps {
  workspace: { id: string; name: string; localPath?: string | null };
  hub: WorkspaceHub & AppSyncView;
  appName: string;
  Runner?: DraftRunner;
  /** The clipboard; absent where the webview offers none. */
  writeClipboard?: ((text: string) => Promise<void>) | null;
}

type Busy = 'open' | 'push' | 'save' | 'discard' | null;

const messageOf = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : fallback);

function useCopied(): [boolean, (text: string, write: ((t: string) => Promise<void>) | null) => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = useCallback((text: string, write: ((t: string) => Promise<void>) | null) => {
    if (!write) return;
    write(text).then(
      () => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => {},
    );
  }, []);
  return [copied, copy];
}

export function AppBuildPage({ workspace, hub, appName, Runner = DraftFrame, writeClipboard }: AppBuildPageProps) {
  const fileOps = useWorkspaceFiles();
  const navigate = useNavigate();
  const mobile = useIsMobile();
  const { app, record, missing, refresh } = useAppRecord(hub, appName);
  const draft = record ? draftEntry(record) : null;
  const signature = draftSignature(record);
  const label = app?.displayName || app?.name || appName;

  const [selected, setSelected] = useState<string | null>(null);
  const [dirty, setDirty] = useState(false);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState('');
  const [dialogError, setDialogError] = useState('');
  const [saveOpen, setSaveOpen] = useState(false);
  const [discardOpen, setDiscardOpen] = useState(false);
  const [copyData, setCopyData] = useState(true);
  const [skippedCopy, setSkippedCopy] = useState(false);
  const [working, setWorking] = useState<WorkingCopy | null>(null);
  const [loadedSignature, setLoadedSignature] = useState<string | null>(null);
  const [readKey, setReadKey] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [filesMissing, setFilesMissing] = useState(false);
  const [generation, setGeneration] = useState(0);
  const [promptCopied, copyPrompt] = useCopied();
  const [linkCopied, copyLink] = useCopied();

  const entries = useAppFileEntries(hub, appName);
  const plan = useMemo(() => draftDataPlan(appName, entries), [appName, entries]);
  const draftDataFiles = useMemo(() => entries.filter((e) => e.path.startsWith(appDataPrefix(appName, { draft: true }))).length, [entries, appName]);
  const cardShown = openCardShown({ hasRecord: !!record, hasDraft: !!draft, dataFiles: plan.files.length, draftDataFiles, skippedCopy });

  useEffect(() => setCopyData(!plan.overLimit), [plan.overLimit]);
  useEffect(() => {
    setAttempt(0);
  }, [appName, signature]);
  useEffect(() => {
    setSkippedCopy(false);
    setWorking(null);
    setDirty(false);
    setReadKey(null);
    setLoadedSignature(null);
  }, [appName]);

  // Reading the draft into the working copy, with retries while files arrive.
  const draftFiles = draft?.files;
  useEffect(() => {
    if (!draftFiles || cardShown || dirty) return;
    const key = appName + ':' + signature;
    if (key === readKey) return;
    let live = true;
    let retry: ReturnType<typeof setTimeout> | null = null;
    const paths = Object.keys(draftFiles);
    void Promise.all(paths.map((p) => fileOps.readBlob(appCodePath(appName, 'draft', p)).catch(() => null))).then((blobs) => {
      if (!live) return;
      const outcome = readOutcome(blobs.every((b) => b !== null), attempt);
      if (outcome === 'give-up') {
        setFilesMissing(true);
        return;
      }
      if (outcome === 'retry') {
        retry = setTimeout(() => setAttempt((a) => a + 1), DRAFT_READ_RETRY_MS);
        return;
      }
      const copy: WorkingCopy = {};
      paths.forEach((p, i) => (copy[p] = blobs[i]!));
      setReadKey(key);
      setLoadedSignature(signature);
      setFilesMissing(false);
      setWorking(copy);
      setSelected((cur) => (cur && cur in copy ? cur : sortAppFiles(paths)[0] ?? null));
    });
    return () => {
      live = false;
      if (retry) clearTimeout(retry);
    };
  }, [draftFiles, cardShown, dirty, appName, signature, readKey, attempt, fileOps]);

  const complete = workingCopyComplete(record, working, filesMissing);
  const conflict = dirty && loadedSignature !== null && signature !== loadedSignature;
  const draftCount = draft ? Object.keys(draft.files).length : 0;

  const writeDraft = useCallback(async (copy: WorkingCopy) => {
    const manifest = readManifestFromFiles(copy);
    await pushDraft(fileOps, { name: appName, assets: copy, ...(manifest ? { manifest } : {}) });
  }, [fileOps, appName]);

  const save = useCallback(async () => {
    if (!working || busy) return;
    if (draft && Object.keys(working).length !== Object.keys(draft.files).length) {
      setError('Some of the draft’s files haven’t reached this device, so saving would drop them.');
      return;
    }
    setBusy('push');
    setError('');
    try {
      await writeDraft(working);
      setDirty(false);
      setReadKey(null);
      refresh();
      setGeneration((g) => g + 1);
    } catch (e) {
      setError(messageOf(e, 'Could not write the draft.'));
    } finally {
      setBusy(null);
    }
  }, [working, busy, draft, writeDraft, refresh]);

  const saveRef = useRef(save);
  saveRef.current = save;
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.key.toLowerCase() !== 's') return;
      e.preventDefault();
      if (dirtyRef.current) void saveRef.current();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  const open = async () => {
    setBusy('open');
    setError('');
    try {
      await openDraft(fileOps, { name: appName, files: entries, copyData });
      if (!copyData) setSkippedCopy(true);
      refresh();
    } catch (e) {
      setError(messageOf(e, 'Could not open the draft.'));
    } finally {
      setBusy(null);
    }
  };

  const saveVersion = async (version: string) => {
    setBusy('save');
    setError('');
    setDialogError('');
    try {
      if (dirty && working) {
        await writeDraft(working);
        setDirty(false);
      }
      await saveDraftAsVersion(fileOps, { name: appName, version: version.trim(), files: appFileEntries(hub, appName) });
      setSaveOpen(false);
      refresh();
      navigate(appHref(workspace.id, appName));
    } catch (e) {
      setDialogError(messageOf(e, 'Could not save the version.'));
    } finally {
      setBusy(null);
    }
  };

  const discard = async () => {
    setBusy('discard');
    try {
      await discardDraft(fileOps, { name: appName, files: appFileEntries(hub, appName) });
      setDiscardOpen(false);
      refresh();
      navigate(appHref(workspace.id, appName));
    } catch (e) {
      setDiscardOpen(false);
      setError(messageOf(e, 'Could not discard the draft.'));
    } finally {
      setBusy(null);
    }
  };

  const takeTheirs = () => {
    setWorking(null);
    setDirty(false);
    setReadKey(null);
  };

  const edit = (path: string, text: string) => {
    setWorking((w) => (w ? { ...w, [path]: encodeUtf8(text) } : w));
    setDirty(true);
  };

  const changeLook = (change: { icon?: unknown; color?: string | null }) => {
    if (!working) return;
    const next = withManifestLook(working, change);
    if (!next) {
      setError('This draft has no manifest (tq.json or an inline one in index.html) to keep an icon in.');
      return;
    }
    setWorking(next);
    setDirty(true);
  };

  const crumbs = [{ label, to: appHref(workspace.id, appName) }, { label: 'Build' }];
  if (!record) {
    return (
      <div className="tq-studio tq-studio-page">
        <AppsBreadcrumb workspaceId={workspace.id} trail={crumbs} />
        {missing ? (
          <div className="tq-studio-missing">
            No app called <code>{appName}</code> in {workspace.name}.
          </div>
        ) : (
          <p>Loading…</p>
        )}
      </div>
    );
  }

  const newest = newestSaved(record);
  const paths = working ? sortAppFiles(Object.keys(working)) : [];
  const selectedEditable = !!selected && !!working && selected in working && isEditableFile(selected);
  const clipboard = writeClipboard === undefined ? systemClipboard() : writeClipboard;
  const manifest = working ? readManifestFromFiles(working) : null;

  const header = (
    <div className="tq-build-header">
      <AppIcon icon={app?.icon} name={label} seed={app?.galleryId || appName} color={app?.color} size={22} />
      <strong>{label}</strong>
      <code style={{ color: 'var(--tq-fg-3)' }}>draft</code>
      {dirty && !conflict && <span style={{ color: 'var(--tq-fg-3)' }} data-unsaved>unsaved</span>}
      {conflict && (
        <span className="tq-conflict" role="status" data-conflict>
          <TriangleAlert size={13} aria-hidden="true" /> Someone pushed to this draft while you were editing.
          <Button size="sm" variant="secondary" onClick={takeTheirs}>
            Take theirs
          </Button>
        </span>
      )}
      {error && (
        <span role="alert" className="tq-studio-error">
          {error}
        </span>
      )}
      <div className="tq-build-actions">
        <Button size="sm" variant="secondary" title="Instructions for an agent with a seat in this workspace, for this app" onClick={() => copyPrompt(buildAppPrompt(workspace.name, appName), clipboard)}>
          {promptCopied ? <Check size={13} aria-hidden="true" /> : <Bot size={13} aria-hidden="true" />} {promptCopied ? 'Copied' : 'Agent prompt'}
        </Button>
        {draftCount > 0 && (
          <Button size="sm" variant="secondary" onClick={() => copyLink(window.location.origin + appRunHref(workspace.id, appName, 'draft'), clipboard)}>
            {linkCopied ? <Check size={13} aria-hidden="true" /> : <LinkIcon size={13} aria-hidden="true" />} {linkCopied ? 'Copied' : 'Copy link'}
          </Button>
        )}
        {draft && newest && (
          <Button size="sm" variant="secondary" onClick={() => setDiscardOpen(true)}>
            <Trash2 size={13} aria-hidden="true" /> Discard
          </Button>
        )}
        <Button size="sm" variant="secondary" disabled={!dirty || !complete || busy !== null} title={conflict ? 'Saves YOUR files, replacing what was pushed' : undefined} onClick={() => void save()}>
          {busy === 'push' ? 'Saving…' : conflict ? 'Keep mine' : 'Save'}
        </Button>
        <Button
          size="sm"
          disabled={!draft || draftCount === 0 || !complete || busy !== null}
          onClick={() => {
            setDialogError('');
            setSaveOpen(true);
          }}
        >
          Save version…
        </Button>
      </div>
    </div>
  );

  let main;
  if (cardShown) {
    const warn = plan.files.length > 0 && plan.overLimit;
    main = (
      <div className="tq-studio-box tq-build-card" data-open-card>
        <h3>{draft ? `Open ${label}’s draft` : `Start a draft of ${label}`}</h3>
        <p>
          {draft
            ? 'The draft is the working version: what you change here, and what the next saved version is frozen from.'
            : `There is no draft right now. A new one starts from v${newest ?? '?'}, so you carry on from what is live rather than from an empty editor.`}
        </p>
        {plan.files.length > 0 && (
          <label style={{ display: 'flex', gap: 6, alignItems: 'flex-start', margin: '8px 0' }}>
            <input type="checkbox" checked={copyData} onChange={(e) => setCopyData(e.target.checked)} />
            <span>
              Give the draft a copy of {label}’s data ({plural(plan.files.length, 'file')}, {formatBytes(plan.bytes)}) to play with. A half-written version can’t wreck the real files, and the copy is thrown away when you save.
            </span>
          </label>
        )}
        {warn && (
          <p data-copy-warning style={{ display: 'flex', gap: 6, color: 'var(--tq-warn)' }}>
            <TriangleAlert size={14} aria-hidden="true" style={{ flex: 'none', marginTop: 2 }} />
            <span>
              The copy is off by default because the data is large. Left off, the draft starts with no data of its own: it runs on an empty scratch folder and never sees or touches the real files.
            </span>
          </p>
        )}
        <Button disabled={busy !== null} onClick={() => void open()}>
          {busy === 'open' ? 'Opening…' : draft ? 'Open the draft' : 'Start a draft'}
        </Button>
      </div>
    );
  } else {
    const fileNote = filesMissing ? 'The draft’s files haven’t reached this device yet.' : draftCount > 0 ? 'Reading the draft’s files…' : 'Nothing in the draft yet.';
    main = (
      <div className={'tq-build-panes' + (mobile ? ' tq-narrow' : '')}>
        <div className="tq-build-files" data-pane="files">
          {working && manifest && (
            <div style={{ marginBottom: 8 }}>
              <IconPicker icon={manifest.icon} seed={app?.galleryId || appName} name={label} color={(manifest.color as string | undefined) ?? null} onChange={(icon) => changeLook({ icon })} onColorChange={(color) => changeLook({ color })} />
            </div>
          )}
          {paths.length === 0 ? (
            <p className="tq-build-note" style={{ padding: 4 }}>{fileNote}</p>
          ) : (
            paths.map((p) => (
              <button key={p} type="button" className="tq-file" aria-current={p === selected} disabled={mobile} onClick={() => setSelected(p)} data-file={p}>
                <FileCode size={13} aria-hidden="true" /> {p}
              </button>
            ))
          )}
        </div>
        {!mobile && (
          <div className="tq-build-editor" data-pane="editor">
            {selectedEditable ? (
              <CodeEditorPane key={selected + ':' + generation} path={selected!} value={decodeUtf8(working![selected!])} onChange={(t) => edit(selected!, t)} />
            ) : selected && working && selected in working ? (
              <p className="tq-build-note">{selected} is binary, so it saves unchanged.</p>
            ) : (
              <p className="tq-build-note">Push files into this draft, or paste a single-file app into it.</p>
            )}
          </div>
        )}
        <div className="tq-build-run" data-pane="run">
          <div className="tq-build-run-strip">
            <Play size={12} aria-hidden="true" /> The draft, running
            <Link to={appRunHref(workspace.id, appName, 'draft')} style={{ marginLeft: 'auto' }}>
              Open full screen
            </Link>
          </div>
          {draftCount === 0 ? (
            <p className="tq-build-note">Save something into the draft and it runs here.</p>
          ) : (
            <div style={{ flex: 1, minHeight: 0, position: 'relative' }}>
              <Runner key={generation + ':' + loadedSignature} wsId={workspace.id} appName={appName} entry={app} hub={hub} localPath={workspace.localPath ?? null} />
            </div>
          )}
        </div>
      </div>
    );
  }

  return (
    <div className="tq-studio tq-build" data-build-page={appName}>
      <div style={{ padding: '0 14px' }}>
        <AppsBreadcrumb workspaceId={workspace.id} trail={crumbs} />
      </div>
      {header}
      <div style={{ flex: 1, minHeight: 0, display: 'flex', flexDirection: 'column' }}>{main}</div>
      {saveOpen && <SaveVersionDialog record={record} label={label} busy={busy !== null} error={dialogError} onSave={(v) => void saveVersion(v)} onCancel={() => setSaveOpen(false)} />}
      {discardOpen && (
        <ConfirmDialog title="Throw this draft away?" confirmLabel="Discard" tone="danger" busy={busy === 'discard'} onCancel={() => busy !== 'discard' && setDiscardOpen(false)} onConfirm={() => void discard()}>
          <p>
            Delete the draft and its copy of the data. <strong>{label}</strong> and its saved versions stay, and it goes back to opening v{newest}.
          </p>
        </ConfirmDialog>
      )}
    </div>
  );
}

