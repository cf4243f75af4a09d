import { describe, expect, it } from 'vitest';
import { appFrameHost } from './app-origin.ts';
import { forgetAppStorage } from './app-storage.ts';

describe('forgetAppStorage', () => {
  it('forgets the storage of the installed frames and of the draft, and only of that app', async () => {
    const removed: string[] = [];
    await forgetAppStorage('w1', 'notes', async (host) => void removed.push(host));
    expect(removed).toEqual([await appFrameHost('w1', 'notes', false), await appFrameHost('w1', 'notes', true)]);
    expect(removed).not.toContain(await appFrameHost('w2', 'notes', false));
  });

  it('a refusal of one host does not keep the other', async () => {
    const removed: string[] = [];
    let first = true;
    await forgetAppStorage('w1', 'notes', async (host) => {
      if (first) {
        first = false;
        throw new Error('unknown command');
      }
      removed.push(host);
    });
    expect(removed).toEqual([await appFrameHost('w1', 'notes', true)]);
  });
});
