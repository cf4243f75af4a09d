import { Avatar } from './Avatar';
import { SyncDot } from './SyncDot';
import type { SyncStatus } from '../../workspaces/records';

/** Where the sync dot sits on an avatar of a given size, and the hole cut for it. */
export function workspaceDotGeometry(size: number) {
  const dot = Math.max(5, Math.round(0.34 * size));
  const gap = Math.max(1, Math.round(0.18 * dot));
  const centre = size + gap - dot / 2;
  const cut = dot / 2 + 1.5;
  return { dot, gap, centre, cut };
}

export function WorkspaceAvatar({
  name,
  imageUrl,
  size = 28,
  syncStatus,
}: {
  name?: string | null;
  imageUrl?: string | null;
  size?: number;
  syncStatus?: SyncStatus;
}) {
  if (!syncStatus) return <Avatar name={name} avatarUrl={imageUrl} size={size} />;
  const { dot, centre, cut } = workspaceDotGeometry(size);
  const mask = `radial-gradient(circle ${cut}px at ${centre}px ${centre}px, transparent ${cut - 0.5}px, #000 ${cut}px)`;
  return (
    <span style={{ position: 'relative', display: 'inline-block', width: size, height: size, flex: 'none' }}>
      <span style={{ display: 'block', WebkitMaskImage: mask, maskImage: mask }}>
        <Avatar name={name} avatarUrl={imageUrl} size={size} />
      </span>
      <span style={{ position: 'absolute', left: centre - dot / 2, top: centre - dot / 2, display: 'flex' }}>
        <SyncDot state={syncStatus} size={dot} />
      </span>
    </span>
  );
}
