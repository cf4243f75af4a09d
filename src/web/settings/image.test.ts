import { describe, expect, it } from 'vitest';
import {
  CANNOT_PROCESS,
  NOT_AN_IMAGE,
  TOO_DETAILED,
  WORKSPACE_LOGO_MAX_CHARS,
  centredSquare,
  shrinkImageToDataUrl,
  type ImageEnv,
} from './image.ts';

function env(opts: { size?: [number, number]; decodeFails?: boolean; noContext?: boolean; lengths?: Record<number, number> }) {
  const log = { draws: [] as number[][], qualities: [] as number[], closed: 0 };
  const e: ImageEnv = {
    async decode() {
      if (opts.decodeFails) throw new Error('bad');
      const [width, height] = opts.size ?? [10, 10];
      return { width, height, close: () => void log.closed++ };
    },
    canvas(side) {
      return {
        context: opts.noContext
          ? null
          : { drawImage: (_i, ...args: number[]) => void log.draws.push([...args, side]) },
        toDataURL: (_type, q) => {
          log.qualities.push(q);
          return 'd'.repeat(opts.lengths?.[q] ?? 100) + q;
        },
      };
    },
  };
  return { e, log };
}

describe('centredSquare', () => {
  it.each([
    [4000, 1000, [1500, 0, 1000]],
    [1000, 4000, [0, 1500, 1000]],
    [300, 300, [0, 0, 300]],
    [301, 300, [0.5, 0, 300]],
  ])('%i × %i', (w, h, expected) => {
    expect(centredSquare(w, h)).toEqual(expected);
  });
});

describe('shrinkImageToDataUrl', () => {
  it('draws the centred square of a wide picture onto 128 × 128', async () => {
    const { e, log } = env({ size: [4000, 1000] });
    const url = await shrinkImageToDataUrl(new Blob(['x']), e);
    expect(log.draws).toEqual([[1500, 0, 1000, 1000, 0, 0, 128, 128, 128]]);
    expect(url.endsWith('0.85')).toBe(true);
    expect(log.closed).toBe(1);
  });

  it('lowers the quality until the result fits', async () => {
    const big = WORKSPACE_LOGO_MAX_CHARS + 1;
    const { e, log } = env({ lengths: { 0.85: big, 0.7: big, 0.55: WORKSPACE_LOGO_MAX_CHARS - 4 } });
    const url = await shrinkImageToDataUrl(new Blob(['x']), e);
    expect(log.qualities).toEqual([0.85, 0.7, 0.55]);
    expect(url.length).toBeLessThanOrEqual(WORKSPACE_LOGO_MAX_CHARS);
  });

  const big = WORKSPACE_LOGO_MAX_CHARS + 1;
  const failures: [string, Parameters<typeof env>[0], string, number][] = [
    ['not an image', { decodeFails: true }, NOT_AN_IMAGE, 0],
    ['no drawing context', { noContext: true }, CANNOT_PROCESS, 1],
    ['too detailed at every quality', { lengths: { 0.85: big, 0.7: big, 0.55: big, 0.4: big } }, TOO_DETAILED, 1],
  ];
  it.each(failures)('%s', async (_n, opts, message, closed) => {
    const { e, log } = env(opts);
    await expect(shrinkImageToDataUrl(new Blob(['x']), e)).rejects.toThrow(message);
    expect(log.closed).toBe(closed);
  });
});
