import { beforeEach, describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';
import { readInvitations } from '../../shared/workspace-access.ts';

const granted = vi.fn(async () => ({ stored: 1, used: new Map<string, string[]>() }));
let docSettled = false;

vi.mock('../lib/workspace-keys.ts', async (orig) => ({
  ...(await orig<typeof import('../lib/workspace-keys.ts')>()),
  autoGrantInvitee: (...args: unknown[]) => granted(...(args as [])),
}));
vi.mock('../sessions/registry.ts', async (orig) => ({
  ...(await orig<typeof import('../sessions/registry.ts')>()),
  getWorkspaceSession: () => ({ sync: { isDocSettled: () => docSettled } }),
}));

const { defaultPeopleDeps } = await import('./PeoplePage.tsx');

describe('Add person records the invitation, and grants at once only from a settled document', () => {
  beforeEach(() => granted.mockClear());

  it.each([
    ['settled: the copy is read and caught up', true, 1],
    ['not settled: the manual approval may still be on its way', false, 0],
  ])('%s', async (_name, settled, grants) => {
    docSettled = settled;
    const doc = new Y.Doc();
    await defaultPeopleDeps.recordInvitation(doc, 'w1', 'ada', { id: 'inv-1', email: 'finn@x.test' } as never);
    expect(readInvitations(doc).map((r) => r.email)).toEqual(['finn@x.test']);
    expect(granted).toHaveBeenCalledTimes(grants);
  });
});
