// Everything the settings screens call outside themselves, behind one
// context. The running client uses the defaults below; tests hand in fakes,
// and so can a neighbour whose piece (the people page, the recovery key box)
// is not wired in yet.

import { createContext, useContext, type ComponentType, type ReactNode } from 'react';
import { disableAgentAccess, enableAgentAccess, isAgentAccessEnabled, type AgentAccess } from '../agent/bridge.ts';
import { apiClient, type FetchResponse, type SessionEntry } from '../lib/api.ts';
import { fsList, type FsEntry } from '../lib/desktop.ts';
import { invoke } from '../lib/host.ts';
import { forgetWorkspaceLocally } from '../lib/local-stores.ts';
import { chooseSyncFolder, getDesktopAuth, signOutAndLeave, type DesktopAuth } from '../auth/desktop-session.ts';
import { sendVerificationEmail } from '../auth/verification.ts';
import { loadIdentity } from '../lib/key-store.ts';
import { changeIdentityPassphrase, envelopeOf, fetchIdentityRecord, regenerateRecoveryKey } from '../lib/passphrase.ts';
import { grantKeyToMember, revokeWorkspaceKeyGrant } from '../lib/workspace-keys.ts';
import { initCrypto, publicIdentity, verificationCode, type Identity } from '../../shared/crypto.ts';
import type { PeerPins, Roster } from '../../shared/e2ee-client.ts';
import type * as Y from 'yjs';
import { webPeerPins } from '../lib/trust.ts';
import { getWorkspaceSession, whenWorkspaceDocSettled } from '../sessions/registry.ts';
import { refreshWorkspaceLists } from '../sessions/workspace-list.ts';
import { useIsMobile } from '../shell/media.ts';
import { shrinkImageToDataUrl } from './image.ts';
import { useWorkspaceKey as realUseWorkspaceKey, type WorkspaceKeyState } from '../unlock/workspace-key.ts';

export interface SettingsApi {
  getWorkspace(id: string): Promise<unknown>;
  renameWorkspace(id: string, name: string): Promise<FetchResponse>;
  changeWorkspaceSlug(id: string, slug: string): Promise<unknown>;
  setWorkspaceLogo(id: string, image: string | null): Promise<unknown>;
  deleteWorkspace(id: string): Promise<FetchResponse>;
  updateProfile(name: string): Promise<FetchResponse>;
  uploadAvatar(file: Blob): Promise<{ image: string }>;
  removeAvatar(): Promise<FetchResponse>;
  changePassword(current: string, next: string): Promise<FetchResponse>;
  listSessions(): Promise<SessionEntry[]>;
  revokeSession(token: string): Promise<unknown>;
  updatePreferences(partial: Record<string, unknown>): Promise<unknown>;
  listWorkspaceKeys(id: string): Promise<Roster>;
  setWorkspaceEncryptionPolicy(id: string, autoGrant: boolean): Promise<unknown>;
}

/** The encryption operations the passphrase block and the access panel use. */
export interface SettingsCrypto {
  loadIdentity(userId: string): Promise<Identity | null>;
  /** A member's verification code from their two public keys. */
  verificationCode(pub: { boxPublicKey: string; signPublicKey: string }): Promise<string>;
  /** The code of the identity this device holds for the person, or null when it holds none. */
  ownVerificationCode(userId: string): Promise<string | null>;
  changePassphrase(userId: string, current: string, next: string): Promise<void>;
  /** Resolves to the new recovery key as shown to the person. */
  regenerateRecoveryKey(userId: string, current: string): Promise<string>;
  grantKeyToMember(
    workspaceId: string,
    wsKey: Uint8Array,
    member: { userId: string; boxPublicKey?: string | null; signPublicKey?: string | null },
    identity: Identity,
  ): Promise<unknown>;
  revokeWorkspaceKeyGrant(workspaceId: string, userId: string): Promise<unknown>;
}

export interface AgentAccessControls {
  isAgentAccessEnabled(): boolean;
  enableAgentAccess(): Promise<AgentAccess>;
  disableAgentAccess(): Promise<void>;
}

export interface PeoplePageProps {
  workspace: { id: string; name?: string | null; [k: string]: unknown };
}

export interface SettingsServices {
  api: SettingsApi;
  crypto: SettingsCrypto;
  agent: AgentAccessControls;
  getDesktopAuth(): DesktopAuth;
  signOutAndLeave(): Promise<void>;
  sendVerificationEmail(email: string): Promise<unknown>;
  chooseSyncFolder(folder: string): Promise<{ ok: true; syncFolder: string }>;
  fsList(base: string): Promise<FsEntry[]>;
  revealInFolder(path: string): Promise<unknown>;
  revealLabel(): string;
  /** The folder picked in the system's folder dialog, or null when none was picked. */
  chooseFolder(start?: string | null): Promise<string | null>;
  writeClipboard(text: string): Promise<void>;
  /** A picture file cut and re-encoded to the workspace logo's size. */
  shrinkImage(file: Blob): Promise<string>;
  refreshWorkspaceLists(): void;
  forgetWorkspaceLocally(workspaceId: string): Promise<void>;
  useIsMobile(): boolean;
  useWorkspaceKey(workspaceId: string | null, userId: string | null): WorkspaceKeyState;
  /** This device's pins of the participants' keys; without them no key counts as changed. */
  peerPins?: PeerPins;
  /** The open workspace's document, where the approval policy is written beside the service's copy. */
  workspaceDoc?(workspaceId: string): Y.Doc | null;
  /** Resolves once this device's copy of the open workspace's document holds what was written to it. */
  workspaceDocStored?(workspaceId: string): Promise<void>;
  /**
   * Resolves once the open workspace's document holds this device's copy and
   * its first catch-up: a policy written before then may lose to the one it
   * held.
   */
  workspaceDocSettled?(workspaceId: string, signal?: AbortSignal): Promise<void>;
  RecoveryKeyBox: ComponentType<{ recoveryKey: string; onDismiss: () => void }>;
  /** The workspace's people page; absent until it is wired in, when the page says so. */
  PeoplePage?: ComponentType<PeoplePageProps>;
}

/** The shell's file manager shows a folder; Mac wording only where a Mac reports itself. */
export function revealLabel(userAgent: string = typeof navigator === 'undefined' ? '' : navigator.userAgent): string {
  return /mac/i.test(userAgent) ? 'Reveal in Finder' : 'Show in folder';
}

export async function chooseFolder(start?: string | null): Promise<string | null> {
  const picked = await invoke<unknown>('plugin:dialog|open_folder', start ? { defaultPath: start } : {});
  return typeof picked === 'string' ? picked : null;
}

function RecoveryKeyFallback({ recoveryKey, onDismiss }: { recoveryKey: string; onDismiss: () => void }) {
  return (
    <div>
      <pre style={{ fontFamily: 'var(--tq-mono)', whiteSpace: 'pre-wrap', wordBreak: 'break-all' }}>{recoveryKey}</pre>
      <button type="button" className="tq-link-btn" onClick={onDismiss}>
        I've saved it
      </button>
    </div>
  );
}

export const defaultSettingsServices: SettingsServices = {
  api: apiClient,
  crypto: {
    loadIdentity,
    async verificationCode(pub) {
      await initCrypto();
      return verificationCode(pub);
    },
    async ownVerificationCode(userId) {
      const identity = await loadIdentity(userId);
      if (!identity) return null;
      await initCrypto();
      return verificationCode(publicIdentity(identity));
    },
    async changePassphrase(userId, current, next) {
      const record = await fetchIdentityRecord();
      await changeIdentityPassphrase(userId, envelopeOf(record), current, next);
    },
    async regenerateRecoveryKey(userId, current) {
      const record = await fetchIdentityRecord();
      return (await regenerateRecoveryKey(userId, envelopeOf(record), current)).recoveryKey;
    },
    grantKeyToMember: (ws, key, member, identity) => grantKeyToMember(ws, key, member, identity),
    revokeWorkspaceKeyGrant: (ws, userId) => revokeWorkspaceKeyGrant(ws, userId),
  },
  agent: { isAgentAccessEnabled, enableAgentAccess, disableAgentAccess },
  getDesktopAuth,
  signOutAndLeave: () => signOutAndLeave('desktop'),
  sendVerificationEmail: (email) => sendVerificationEmail(email),
  chooseSyncFolder,
  fsList,
  revealInFolder: (path) => invoke('plugin:opener|reveal', { path }),
  revealLabel: () => revealLabel(),
  chooseFolder,
  writeClipboard: async (text) => {
    await navigator.clipboard.writeText(text);
  },
  shrinkImage: (file) => shrinkImageToDataUrl(file),
  refreshWorkspaceLists,
  forgetWorkspaceLocally,
  useIsMobile,
  peerPins: webPeerPins,
  workspaceDoc: (id) => getWorkspaceSession(id)?.sync?.doc ?? null,
  workspaceDocStored: (id) => getWorkspaceSession(id)?.sync?.whenDocStored?.() ?? Promise.resolve(),
  workspaceDocSettled: (id, signal) => whenWorkspaceDocSettled(id, signal),
  useWorkspaceKey: (ws, user) => realUseWorkspaceKey(ws, user),
  RecoveryKeyBox: RecoveryKeyFallback,
};

const SettingsServicesContext = createContext<SettingsServices>(defaultSettingsServices);

export function SettingsServicesProvider({ value, children }: { value: Partial<SettingsServices>; children?: ReactNode }) {
  const parent = useContext(SettingsServicesContext);
  return <SettingsServicesContext.Provider value={{ ...parent, ...value }}>{children}</SettingsServicesContext.Provider>;
}

export function useSettingsServices(): SettingsServices {
  return useContext(SettingsServicesContext);
}
