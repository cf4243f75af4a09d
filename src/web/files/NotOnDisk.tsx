// The mark of a file or folder that the disk mirror leaves out of the
// workspace's folder on this device, with the reason on hover.

import { mirrorSkipReason } from '../mirror/mirror-paths.ts';

export function NotOnDiskMark({ path, folder, base }: { path: string; folder?: boolean; base?: string | null }) {
  const reason = mirrorSkipReason(path, { folder, base });
  if (!reason) return null;
  return (
    <span className="tq-not-on-disk" title={reason} aria-label={reason} role="note">
      not on disk
    </span>
  );
}
