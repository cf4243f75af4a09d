// What belongs to this installation rather than to the account: the root
// folder of the mirrors, its size on disk, and the switch for local agent
// access. The page shows the agent server's port but never its token: the
// tools read the token from the endpoint file the host writes.

import { useCallback, useEffect, useRef, useState } from 'react';
import { useMirrorChanges } from '../mirror/mirror-status.ts';
import { failureText } from '../agent/bridge.ts';
import { formatBytes } from '../lib/api.ts';
import { Button } from '../shell/components/Button.tsx';
import { Field, FieldLabel, Note, SectionTitle } from './FieldLabel.tsx';
import { FolderPathField } from './FolderPathField.tsx';
import { useSettingsServices } from './services.tsx';

export const DEFAULT_LOCATION_SHOWN = '~/tovrin';

export const TERMINAL_SNIPPET = [
  '# make a short "tq" for this terminal (add to ~/.zshrc to keep it)',
  "alias tq='node ~/.tovrin/tq.mjs'",
  '',
  'tq workspaces',
  'tq -w "My Workspace" list',
  'tq -w "My Workspace" cat notes/todo.md',
  `printf '%s' "# Hello" | tq -w "My Workspace" write hello.md`,
].join('\n');

export const AGENT_HANDOVER_PROMPT = [
  'You have access to my Tovrin workspaces through a CLI the app installed at ~/.tovrin/tq.mjs. Run it with Node from your shell. No other setup.',
  '',
  'First, verify the connection and show me my options:',
  '1. Run: node ~/.tovrin/tq.mjs workspaces',
  '2. If it errors, tell me exactly what it printed and stop, since I may need to open the app or re-enable access.',
  '3. If it works, list the workspaces you found and ask me which one to work in. Wait for my answer before changing anything.',
  '',
  'Once I pick a workspace, pass -w "<that workspace>" on every command (it stays attached while you work, even if I switch away in the app):',
  '  node ~/.tovrin/tq.mjs -w "<workspace>" list',
  '  node ~/.tovrin/tq.mjs -w "<workspace>" cat <path>',
  `  printf '%s' "..." | node ~/.tovrin/tq.mjs -w "<workspace>" write <path>`,
  '  node ~/.tovrin/tq.mjs -w "<workspace>" rm <path>',
  '  node ~/.tovrin/tq.mjs -w "<workspace>" mv <from> <to>',
  '',
  "Your edits sync to all my devices instantly, so treat them as real. Before editing an app's data (files under _tqApps/<app>/data/), read that app's README first to learn its format.",
].join('\n');

export const MCP_ADD_COMMAND = 'claude mcp add tovrin -- node ~/.tovrin/tq-mcp.mjs';

/**
 * The tab's state, kept by the settings page so that leaving the tab and
 * coming back neither measures the folder again nor asks the host again.
 */
export function useStorageSettingsState() {
  const services = useSettingsServices();
  const [storedRoot, setStoredRoot] = useState<string | null>(() => services.getDesktopAuth().syncFolder);
  const [usage, setUsage] = useState<number | null>(null);
  const [computing, setComputing] = useState(false);
  const [agentOn, setAgentOn] = useState(() => services.agent.isAgentAccessEnabled());
  const [port, setPort] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);
  const [agentError, setAgentError] = useState<string | null>(null);
  // Guards against a second press or a second measurement while one runs,
  // before React has re-rendered with the flag.
  const busyRef = useRef(false);
  const computingRef = useRef(false);
  const rootRef = useRef(storedRoot);
  rootRef.current = storedRoot;

  /** Measures the folder; `quiet` keeps the figure shown while it does (it follows the mirror's writes). */
  const measure = useCallback(
    async (quiet: boolean) => {
      const root = rootRef.current;
      if (!root || computingRef.current) return;
      computingRef.current = true;
      if (!quiet) setComputing(true);
      try {
        const entries = await services.fsList(root);
        // A root saved meanwhile is measured afresh; this figure is of the old one.
        if (rootRef.current === root) setUsage(entries.reduce((sum, e) => sum + (typeof e.size === 'number' ? e.size : 0), 0));
      } catch {
        if (rootRef.current === root) setUsage(null);
      } finally {
        computingRef.current = false;
        if (!quiet) setComputing(false);
      }
    },
    [services],
  );
  const computeUsage = useCallback(() => measure(false), [measure]);
  const followUsage = useCallback(() => measure(true), [measure]);

  const saveRoot = useCallback(
    async (folder: string) => {
      const { syncFolder } = await services.chooseSyncFolder(folder);
      rootRef.current = syncFolder;
      setStoredRoot(syncFolder);
      setUsage(null);
    },
    [services],
  );

  const toggleAgent = useCallback(async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setAgentError(null);
    try {
      if (agentOn) {
        await services.agent.disableAgentAccess();
        setAgentOn(false);
        setPort(null);
      } else {
        const access = await services.agent.enableAgentAccess();
        setPort(typeof access?.port === 'number' ? access.port : null);
        setAgentOn(true);
      }
    } catch (err) {
      // The switch stays where it was; the host's own words say why.
      setAgentError(failureText(err));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }, [agentOn, services]);

  /** The tab opened: measure an unknown usage, and learn the port of a server left running. */
  const onOpen = useCallback(() => {
    if (usage === null && !computingRef.current) void computeUsage();
    if (agentOn && port === null && !busyRef.current) {
      services.agent.enableAgentAccess().then(
        (access) => {
          if (typeof access?.port === 'number') setPort(access.port);
        },
        () => {
          /* the switch still shows on; pressing it twice starts the server again */
        },
      );
    }
  }, [usage, agentOn, port, computeUsage, services]);

  return { storedRoot, usage, computing, agentOn, port, busy, agentError, computeUsage, followUsage, saveRoot, toggleAgent, onOpen };
}

export type StorageSettingsState = ReturnType<typeof useStorageSettingsState>;

function useCopied(): [boolean, (text: string) => void] {
  const { writeClipboard } = useSettingsServices();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(t);
  }, [copied]);
  const copy = (text: string) => {
    writeClipboard(text).then(
      () => setCopied(true),
      () => {
        /* refused: the label stays "Copy" */
      },
    );
  };
  return [copied, copy];
}

const code = { fontFamily: 'var(--tq-mono)', fontSize: 'var(--tq-fz-mono)' };
const block = { ...code, whiteSpace: 'pre-wrap' as const, background: 'var(--tq-bg-sub)', padding: 12, borderRadius: 'var(--tq-r-2)', margin: '8px 0 0' };

function CopyField({ label, text, testId }: { label: string; text: string; testId: string }) {
  const [copied, copy] = useCopied();
  return (
    <section style={{ marginTop: 24 }}>
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
        <FieldLabel>{label}</FieldLabel>
        <Button size="sm" variant="secondary" data-copy={testId} onClick={() => copy(text)}>
          {copied ? 'Copied' : 'Copy'}
        </Button>
      </div>
      <pre data-testid={testId} style={block}>
        {text}
      </pre>
    </section>
  );
}

/** While files arrive on disk, the usage is measured again at most this often. */
export const USAGE_FOLLOW_MS = 2_000;

/** Measures the usage again after the disk mirrors have written, a few times a second at most. */
function useUsageFollowingTheMirror(follow: () => Promise<void>) {
  const changes = useMirrorChanges();
  const seen = useRef(changes);
  const latest = useRef(changes);
  latest.current = changes;
  const followRef = useRef(follow);
  followRef.current = follow;
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    if (changes === seen.current || timer.current !== null) return;
    timer.current = setTimeout(() => {
      timer.current = null;
      seen.current = latest.current;
      void followRef.current();
    }, USAGE_FOLLOW_MS);
  }, [changes]);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = null;
    },
    [],
  );
}

export function StorageSettings({ state }: { state: StorageSettingsState }) {
  const { revealInFolder, revealLabel } = useSettingsServices();
  const { storedRoot, usage, computing, agentOn, port, busy, agentError } = state;
  const onOpen = useRef(state.onOpen);
  onOpen.current = state.onOpen;
  useEffect(() => onOpen.current(), []);
  useUsageFollowingTheMirror(state.followUsage);

  const usageText = computing ? 'Calculating…' : usage === null ? '—' : formatBytes(usage);

  return (
    <div className="tq-storage-settings">
      <SectionTitle>Storage</SectionTitle>
      <p>Where this device keeps your workspace files on disk. These settings are per install, not per account.</p>

      <Field label="Default storage location">
        <FolderPathField
          value={storedRoot ?? DEFAULT_LOCATION_SHOWN}
          onSave={state.saveRoot}
          note="Only new workspaces use this location; existing folders stay where they are. Individual workspaces can override it in their settings."
        />
      </Field>

      <Field label="Disk usage">
        <div style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
          <span data-testid="disk-usage">{usageText}</span>
          <Button size="sm" variant="secondary" disabled={computing} onClick={() => void state.computeUsage()}>
            Recalculate
          </Button>
          {storedRoot ? (
            <Button size="sm" variant="secondary" onClick={() => void Promise.resolve(revealInFolder(storedRoot)).catch(() => {})}>
              {revealLabel()}
            </Button>
          ) : null}
        </div>
        <Note>Total size of everything under the storage folder, including file history.</Note>
      </Field>

      <Field label="Local agent access">
        <div style={{ display: 'flex', alignItems: 'flex-start', gap: 16, border: '1px solid var(--tq-border)', borderRadius: 'var(--tq-r-2)', padding: 16 }}>
          <div style={{ flex: 1 }}>
            <div style={{ fontWeight: 600 }}>Allow local agent access</div>
            <p style={{ margin: '4px 0 0', color: 'var(--tq-fg-2)' }}>
              {(agentOn ? 'On · ' : 'Off · ') +
                'A local tool or AI agent (the tq CLI or an MCP server) can read and edit files in the workspace you have open. Loopback only, requires the token below, and only works while the app is unlocked.'}
            </p>
          </div>
          <button
            type="button"
            role="switch"
            aria-checked={agentOn}
            aria-label="Allow local agent access"
            disabled={busy}
            onClick={() => void state.toggleAgent()}
            style={{
              width: 40,
              height: 22,
              borderRadius: 11,
              border: 'none',
              flex: 'none',
              position: 'relative',
              background: agentOn ? 'var(--tq-accent)' : 'var(--tq-border-strong)',
              cursor: busy ? 'default' : 'pointer',
            }}
          >
            <span
              aria-hidden="true"
              style={{ position: 'absolute', top: 3, left: agentOn ? 21 : 3, width: 16, height: 16, borderRadius: 8, background: 'var(--tq-bg)' }}
            />
          </button>
        </div>
        {agentError ? (
          <p role="alert" style={{ color: 'var(--tq-err)', margin: '6px 0 0' }}>
            {agentError}
          </p>
        ) : null}
        {agentOn && port !== null ? (
          <div className="tq-agent-panel" data-testid="agent-panel" style={{ marginTop: 16 }}>
            <p>
              The app installed the CLI + MCP shim at <code style={code}>~/.tovrin/</code> and they read the endpoint (
              <code style={code}>{'127.0.0.1:' + port}</code>) + token automatically, with no PATH or setup. It works while the app is
              open and unlocked.
            </p>
            <Field label="What an agent can do">
              <ul style={{ margin: 0, paddingLeft: 20 }}>
                <li>
                  <em>Read and write files</em> in any workspace, through the same path the app uses, so edits sync and encrypt identically.
                </li>
                <li>
                  <em>Build apps with you</em>, through an agent seat rather than this bridge. A seat writes into an app's draft from
                  anywhere, and <em>Build</em> shows the draft running beside its files while the agent keeps working.
                </li>
              </ul>
            </Field>
            <Note>
              <em>It can't reach your login</em>, or another device: only this app's workspaces, while it's running.
            </Note>
            <CopyField label="Try it from your terminal" text={TERMINAL_SNIPPET} testId="terminal-snippet" />
            <CopyField label="Hand this to an agent to get started" text={AGENT_HANDOVER_PROMPT} testId="agent-prompt" />
            <Note>
              It'll check the connection, show your workspaces, and ask which one to work in. Prefer native MCP tools?{' '}
              <code style={code}>{MCP_ADD_COMMAND}</code>
            </Note>
          </div>
        ) : null}
      </Field>
    </div>
  );
}
