// Workspace pictures are stored inline as data URLs, so they are cut to a
// small square and re-encoded until they fit the size the service accepts.

export const WORKSPACE_LOGO_PX = 128;
export const WORKSPACE_LOGO_MAX_CHARS = 32 * 1024;
export const LOGO_QUALITIES = [0.85, 0.7, 0.55, 0.4] as const;

export const NOT_AN_IMAGE = 'That file isn’t an image we can read.';
export const CANNOT_PROCESS = 'Could not process that image.';
export const TOO_DETAILED = 'That image is too detailed to shrink. Try a simpler one.';

export interface Bitmap {
  width: number;
  height: number;
  close?(): void;
}

export interface DrawTarget {
  drawImage(image: Bitmap, sx: number, sy: number, sw: number, sh: number, dx: number, dy: number, dw: number, dh: number): void;
}

export interface ImageEnv {
  decode(file: Blob): Promise<Bitmap>;
  /** A square canvas of the given side: its 2D context (null when there is none) and its encoder. */
  canvas(side: number): { context: DrawTarget | null; toDataURL(type: string, quality: number): string };
}

/** The largest centred square of a width × height picture: [sx, sy, side]. */
export function centredSquare(width: number, height: number): [number, number, number] {
  const side = Math.min(width, height);
  return [(width - side) / 2, (height - side) / 2, side];
}

const browserEnv: ImageEnv = {
  decode: (file) => createImageBitmap(file),
  canvas(side) {
    const el = document.createElement('canvas');
    el.width = side;
    el.height = side;
    return {
      context: el.getContext('2d') as unknown as DrawTarget | null,
      toDataURL: (type, quality) => el.toDataURL(type, quality),
    };
  },
};

export async function shrinkImageToDataUrl(file: Blob, env: ImageEnv = browserEnv): Promise<string> {
  let bitmap: Bitmap;
  try {
    bitmap = await env.decode(file);
  } catch {
    throw new Error(NOT_AN_IMAGE);
  }
  try {
    const canvas = env.canvas(WORKSPACE_LOGO_PX);
    if (!canvas.context) throw new Error(CANNOT_PROCESS);
    const [sx, sy, side] = centredSquare(bitmap.width, bitmap.height);
    canvas.context.drawImage(bitmap, sx, sy, side, side, 0, 0, WORKSPACE_LOGO_PX, WORKSPACE_LOGO_PX);
    for (const q of LOGO_QUALITIES) {
      const url = canvas.toDataURL('image/webp', q);
      if (url.length <= WORKSPACE_LOGO_MAX_CHARS) return url;
    }
    throw new Error(TOO_DETAILED);
  } finally {
    bitmap.close?.();
  }
}
