import { afterEach, describe, expect, it, vi } from 'vitest';
import { copyText, systemClipboard } from './clipboard.ts';

afterEach(() => vi.unstubAllGlobals());

describe('copyText', () => {
  it.each<[string, unknown, boolean]>([
    ['no clipboard at all', undefined, false],
    ['a clipboard without writeText', {}, false],
    ['a clipboard that refuses', { writeText: () => Promise.reject(new Error('denied')) }, false],
    ['a clipboard that takes it', { writeText: () => Promise.resolve() }, true],
  ])('%s', async (_name, clipboard, copied) => {
    vi.stubGlobal('navigator', { clipboard });
    await expect(copyText('hello')).resolves.toBe(copied);
    expect(systemClipboard() !== null).toBe(typeof (clipboard as { writeText?: unknown } | undefined)?.writeText === 'function');
  });

  it('hands the text to the writer it is given', async () => {
    const seen: string[] = [];
    await expect(copyText('abc', async (t) => void seen.push(t))).resolves.toBe(true);
    expect(seen).toEqual(['abc']);
  });
});
