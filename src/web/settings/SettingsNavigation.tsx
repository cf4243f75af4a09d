// The settings pane: the chosen section on a wide window; on a narrow one
// either the settings list or the chosen section under a back bar.

import { useMemo, useState, type ComponentType } from 'react';
import { Link, useNavigate } from 'react-router';
import {
  ArrowLeft,
  BookOpen,
  Boxes,
  ChevronRight,
  FolderOpen,
  Info,
  KeyRound,
  LogOut,
  Palette,
  Shield,
  User,
  type LucideProps,
} from 'lucide-react';
import type { AuthUser } from '../auth/auth-context.tsx';
import {
  normalizeSettingsSelection,
  resolveSettingsSelection,
  settingsNavItems,
  settingsRoute,
  type SettingsNavItem,
  type SettingsSelection,
} from './selection.ts';
import { useSettingsServices } from './services.tsx';
import { SettingsPage } from './SettingsPage.tsx';
import { WorkspaceSettings, type WorkspaceItem } from './WorkspaceSettings.tsx';

export const SETTINGS_NAV_ICONS: Record<string, ComponentType<LucideProps>> = {
  'ws-details': Boxes,
  'ws-encryption': KeyRound,
  'ws-folder': FolderOpen,
  profile: User,
  security: Shield,
  workspaces: Boxes,
  appearance: Palette,
  about: Info,
};

export interface SettingsNavigationProps {
  selection: SettingsSelection;
  contextWsId: string | null;
  contextPending?: boolean;
  workspace: { id: string; name?: string | null } | null;
  workspaceItems: WorkspaceItem[];
  currentUser: AuthUser | null;
}

function NavIcon({ itemKey }: { itemKey: string }) {
  const Icon = SETTINGS_NAV_ICONS[itemKey];
  return (
    <span style={{ width: 18, height: 18, display: 'inline-flex', flex: 'none' }} aria-hidden="true">
      {Icon ? <Icon size={18} /> : null}
    </span>
  );
}

const rowStyle = {
  display: 'flex',
  alignItems: 'center',
  gap: 12,
  width: '100%',
  padding: '12px 4px',
  background: 'none',
  border: 'none',
  borderBottom: '1px solid var(--tq-divider)',
  color: 'var(--tq-fg)',
  textAlign: 'left' as const,
  font: 'inherit',
  cursor: 'pointer',
  textDecoration: 'none',
};

const headingStyle = {
  fontSize: 'var(--tq-fz-meta)',
  fontWeight: 700,
  textTransform: 'uppercase' as const,
  letterSpacing: '0.08em',
  color: 'var(--tq-fg-3)',
  margin: '24px 0 4px',
};

function NavRow({ item, onOpen }: { item: SettingsNavItem; onOpen: (sel: SettingsSelection) => void }) {
  return (
    <button type="button" style={rowStyle} onClick={() => onOpen(item.sel)} data-key={item.key}>
      <NavIcon itemKey={item.key} />
      <span style={{ flex: 1 }}>{item.label}</span>
      <ChevronRight size={16} aria-hidden="true" />
    </button>
  );
}

function accountInitial(user: AuthUser): string {
  const source = (user.name as string | null | undefined) || (user.email as string | null | undefined) || '';
  const first = Array.from(source)[0];
  return first ? first.toUpperCase() : '?';
}

export function SettingsNavigation({
  selection,
  contextWsId,
  contextPending = false,
  workspace,
  workspaceItems,
  currentUser,
}: SettingsNavigationProps) {
  const services = useSettingsServices();
  const navigate = useNavigate();
  const isMobile = services.useIsMobile();
  const [storedSignedIn] = useState(() => services.getDesktopAuth().signedIn);
  const signedIn = !!currentUser || storedSignedIn;
  const groups = useMemo(() => settingsNavItems(signedIn, contextWsId), [signedIn, contextWsId]);
  const shown = resolveSettingsSelection(normalizeSettingsSelection(selection, isMobile), groups);
  const go = (sel: SettingsSelection, replace = false) => navigate(settingsRoute(sel), { replace });
  const [expanded, setExpanded] = useState<string | null>(null);

  let content = null;
  if (shown.kind === 'workspace') {
    const page = shown.page;
    const hadId = shown.workspaceId !== null;
    content = (
      <WorkspaceSettings
        page={page}
        workspaceId={shown.workspaceId}
        workspaceItems={workspaceItems}
        defaultWorkspaceId={contextWsId}
        defaultPending={contextPending}
        currentUser={currentUser}
        onSelectWorkspace={(id) => go({ kind: 'workspace', workspaceId: id, page }, !hadId)}
      />
    );
  } else if (shown.kind === 'account') {
    content = <SettingsPage tab={shown.tab} />;
  }

  if (!isMobile) {
    return (
      <div className="tq-settings" style={{ height: '100%', overflowY: 'auto', padding: '32px 48px' }}>
        {content}
      </div>
    );
  }

  if (selection.kind !== 'list') {
    return (
      <div style={{ display: 'flex', flexDirection: 'column', height: '100%' }}>
        <div style={{ padding: '8px 12px', borderBottom: '1px solid var(--tq-divider)' }}>
          <button type="button" className="tq-link-btn" onClick={() => navigate('/settings')}>
            <ArrowLeft size={16} aria-hidden="true" /> Settings
          </button>
        </div>
        <div className="tq-settings" style={{ flex: 1, overflowY: 'auto', padding: '20px 16px' }}>
          {content}
        </div>
      </div>
    );
  }

  const you = groups.filter((g) => g.label !== 'Workspace');
  const docsHref = workspace ? '/w/' + workspace.id + '/docs' : '/docs';
  return (
    <div className="tq-settings-list" style={{ height: '100%', overflowY: 'auto', padding: '20px 16px' }}>
      <h1 style={{ fontSize: 'var(--tq-fz-head)', fontWeight: 600, margin: 0 }}>Settings</h1>
      {currentUser ? (
        <button
          type="button"
          className="tq-account-card"
          style={{ ...rowStyle, marginTop: 16 }}
          onClick={() => signedIn && go({ kind: 'account', tab: 'profile' })}
        >
          {currentUser.image ? (
            <img src={currentUser.image as string} alt="" width={40} height={40} style={{ borderRadius: 20 }} />
          ) : (
            <span
              aria-hidden="true"
              style={{ width: 40, height: 40, borderRadius: 20, background: 'var(--tq-bg-sub)', display: 'inline-flex', alignItems: 'center', justifyContent: 'center', fontWeight: 600 }}
            >
              {accountInitial(currentUser)}
            </span>
          )}
          <span style={{ flex: 1, display: 'flex', flexDirection: 'column' }}>
            <span style={{ fontWeight: 600 }}>{(currentUser.name as string | null) || 'Account'}</span>
            {currentUser.email ? <span style={{ color: 'var(--tq-fg-3)' }}>{currentUser.email as string}</span> : null}
          </span>
          {signedIn ? <ChevronRight size={16} aria-hidden="true" /> : null}
        </button>
      ) : null}
      {you.map((g) => (
        <div key={g.label}>
          <h2 style={headingStyle}>{g.label}</h2>
          {g.items.map((item) => (
            <NavRow key={item.key} item={item} onOpen={(sel) => go(sel)} />
          ))}
        </div>
      ))}
      {workspaceItems.length > 0 ? (
        <div>
          <h2 style={headingStyle}>Workspaces</h2>
          {workspaceItems.map((w) => {
            const open = expanded === w.id;
            const items = settingsNavItems(signedIn, w.id)[0].items;
            return (
              <div key={w.id}>
                <button
                  type="button"
                  style={rowStyle}
                  aria-expanded={open}
                  onClick={() => setExpanded(open ? null : w.id)}
                >
                  <Boxes size={18} aria-hidden="true" />
                  <span style={{ flex: 1, display: 'flex', flexDirection: 'column' }}>
                    <span>{w.name}</span>
                    <span style={{ color: 'var(--tq-fg-3)', fontSize: 'var(--tq-fz-meta)' }}>{w.slug ? '@' + w.slug : ''}</span>
                  </span>
                  <ChevronRight
                    size={16}
                    aria-hidden="true"
                    style={{ transform: open ? 'rotate(90deg)' : undefined, transition: 'transform 120ms' }}
                  />
                </button>
                {open ? (
                  <div style={{ paddingLeft: 24 }}>
                    {items.map((item) => (
                      <NavRow key={item.key} item={item} onOpen={(sel) => go(sel)} />
                    ))}
                  </div>
                ) : null}
              </div>
            );
          })}
        </div>
      ) : null}
      <h2 style={headingStyle}>Help</h2>
      <Link to={docsHref} style={rowStyle}>
        <BookOpen size={18} aria-hidden="true" />
        <span style={{ flex: 1 }}>Documentation</span>
      </Link>
      {signedIn ? (
        <button
          type="button"
          style={{ ...rowStyle, color: 'var(--tq-err)', marginTop: 16 }}
          onClick={() => void services.signOutAndLeave()}
        >
          <LogOut size={18} aria-hidden="true" />
          <span style={{ flex: 1 }}>Sign out</span>
        </button>
      ) : null}
    </div>
  );
}
