// The one-line reading of an app's access, shared by the badge and its tooltip.

export interface AppAccess {
  scopeId: string;
  locked: boolean;
  members: string[];
}

export function accessSummary(access: AppAccess | null | undefined, nameOf: (userId: string) => string): string {
  if (!access || !access.locked) return 'everyone';
  const members = access.members;
  if (members.length === 0) return 'nobody yet';
  if (members.length <= 2) return members.map(nameOf).join(', ');
  return `${members.length} people`;
}

export function accessTitle(access: AppAccess | null | undefined, nameOf: (userId: string) => string): string {
  if (!access || !access.locked) return 'Shared with everyone in this workspace';
  const base = 'Not shared with everyone in this workspace';
  return access.members.length ? `${base} · ${access.members.map(nameOf).join(', ')}` : base;
}
