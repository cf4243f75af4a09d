import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { inflateSync } from 'node:zlib';
import { HOST_ICON_SIZES, SPLASH_SCREENS, WEB_ICONS, WINDOW_ICON_SIZES, iconSvg, logoSvg, splashImages, webBrandFiles, writeHostIcons } from '../../../../scripts/icons.ts';
import { siteSplash } from '../../../../scripts/vite-docs-plugin.ts';
import iconsPlugin from '../../../../scripts/vite-icons-plugin.ts';
import { renderStaticDocPage } from '../../docs/static-pages.ts';
import { LOGO_PATHS } from './logo-mark.ts';

/**
 * The RGB of a pixel of an 8-bit RGB or RGBA PNG without interlacing (what
 * rsvg-convert writes): the image data inflated and the rows unfiltered.
 */
function pngPixel(bytes: Uint8Array, x: number, y: number): [number, number, number] {
  const b = Buffer.from(bytes);
  const { width, colorType } = pngHeader(b)!;
  const channels = colorType === 6 ? 4 : 3;
  const idat: Buffer[] = [];
  for (let at = 8; at < b.length; ) {
    const len = b.readUInt32BE(at);
    if (b.toString('latin1', at + 4, at + 8) === 'IDAT') idat.push(b.subarray(at + 8, at + 8 + len));
    at += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  let prev = new Uint8Array(stride);
  let row = new Uint8Array(stride);
  for (let r = 0; r <= y; r++) {
    const filter = raw[r * (stride + 1)];
    const line = raw.subarray(r * (stride + 1) + 1, (r + 1) * (stride + 1));
    row = new Uint8Array(stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? row[i - channels] : 0;
      const up = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      const p = a + up - c;
      const pa = Math.abs(p - a), pb = Math.abs(p - up), pc = Math.abs(p - c);
      const pred = [0, a, up, (a + up) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? up : c][filter];
      row[i] = (line[i] + pred) & 255;
    }
    prev = row;
  }
  return [row[x * channels], row[x * channels + 1], row[x * channels + 2]];
}

const luma = ([r, g, bl]: [number, number, number]) => 0.2126 * r + 0.7152 * g + 0.0722 * bl;

/** Width, height and colour type of a PNG, read from its header; null when the bytes are not a PNG. */
function pngHeader(bytes: Uint8Array): { width: number; height: number; colorType: number } | null {
  const b = Buffer.from(bytes);
  if (b.length < 33 || !b.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) return null;
  if (b.toString('latin1', 12, 16) !== 'IHDR') return null;
  return { width: b.readUInt32BE(16), height: b.readUInt32BE(20), colorType: b[25] };
}

const files = await webBrandFiles();

describe('brand files of the web build', () => {
  it.each(WEB_ICONS.map((i) => [i.file, i.size, i.variant] as const))('%s is a PNG of %i pixels (%s)', (file, size, variant) => {
    const bytes = files.get(file);
    expect(bytes).toBeInstanceOf(Uint8Array);
    const h = pngHeader(bytes as Uint8Array);
    expect(h).toMatchObject({ width: size, height: size });
    // The tiles' rounded corners are transparent: colour type 6, RGBA.
    if (variant === 'app' || variant === 'dark') expect(h!.colorType).toBe(6);
  });

  it('there are 24 launch images: every screen in the light and the dark theme, named by size', () => {
    const images = splashImages();
    expect(images.length).toBe(24);
    for (const theme of ['light', 'dark'] as const) {
      expect(images.filter((i) => i.theme === theme).map((i) => `${i.width}x${i.height}`)).toEqual(
        SPLASH_SCREENS.map((s) => `${s.width * s.ratio}x${s.height * s.ratio}`),
      );
    }
    for (const i of images) expect(i.file).toMatch(/^icons\/splash\/splash-\d+x\d+(-dark)?\.png$/);
    expect(new Set(images.map((i) => i.file)).size).toBe(24);
  });

  it.each(splashImages().map((i) => [i.file, i.width, i.height, i.theme] as const))(
    '%s is a %ix%i PNG on the %s ground with the mark at its centre',
    (file, width, height, theme) => {
      const bytes = files.get(file) as Uint8Array;
      expect(bytes).toBeInstanceOf(Uint8Array);
      expect(pngHeader(bytes)).toMatchObject({ width, height });
      const corner = luma(pngPixel(bytes, 2, 2));
      const centre = luma(pngPixel(bytes, Math.floor(width / 2), Math.floor(height / 2)));
      if (theme === 'light') expect(corner).toBeGreaterThan(230);
      else expect(corner).toBeLessThan(40);
      // The mark differs from the ground in either theme.
      expect(Math.abs(centre - corner)).toBeGreaterThan(40);
    },
  );

  it('each launch image has an install tag on the docs pages, for its own screen and theme', () => {
    const page = renderStaticDocPage([{ slug: 'intro', title: 'Intro', description: 'd', html: '<p>x</p>', group: 'G', order: 1 } as never], 0, {
      styleSheets: [],
      siteScript: '/s.js',
      splash: siteSplash(),
    });
    const tags = [...page.matchAll(/<link rel="apple-touch-startup-image" media="([^"]+)" href="\/([^"]+)">/g)].map((m) => ({ media: m[1], file: m[2] }));
    expect(tags.map((t) => t.file).sort()).toEqual(splashImages().map((i) => i.file).sort());
    for (const t of tags) {
      const m = /\(device-width: (\d+)px\) and \(device-height: (\d+)px\) and \(-webkit-device-pixel-ratio: (\d+)\).*\(prefers-color-scheme: (light|dark)\)/.exec(t.media)!;
      expect(m, t.media).not.toBeNull();
      const h = pngHeader(files.get(t.file) as Uint8Array)!;
      expect([h.width, h.height], t.file).toEqual([+m[1] * +m[3], +m[2] * +m[3]]);
      expect(t.file.endsWith('-dark.png'), t.file).toBe(m[4] === 'dark');
    }
  });

  it('the manifest names only icons the build carries, with their real sizes', () => {
    const manifest = JSON.parse(files.get('manifest.webmanifest') as string);
    expect(manifest).toMatchObject({ name: 'Tovrin', start_url: '/', display: 'standalone' });
    expect(manifest.icons.length).toBeGreaterThan(0);
    for (const icon of manifest.icons) {
      const bytes = files.get(icon.src.replace(/^\//, ''));
      expect(bytes, icon.src).toBeInstanceOf(Uint8Array);
      const h = pngHeader(bytes as Uint8Array)!;
      expect(`${h.width}x${h.height}`, icon.src).toBe(icon.sizes);
    }
    expect(manifest.icons.some((i: { purpose?: string }) => i.purpose === 'maskable')).toBe(true);
  });

  it('the favicon, the logo and every icon drawing are the product mark', () => {
    const drawings = [files.get('favicon.svg') as string, files.get('tq-logo.svg') as string, logoSvg(), ...WEB_ICONS.map((i) => iconSvg(i.variant))];
    for (const svg of drawings) {
      expect(svg.startsWith('<svg xmlns="http://www.w3.org/2000/svg"')).toBe(true);
      for (const p of LOGO_PATHS) expect(svg).toContain(`d="${p.d}"`);
    }
  });

  it('the docs pages link the favicon, logo, icons and manifest the build emits', () => {
    const page = renderStaticDocPage([{ slug: 'intro', title: 'Intro', description: 'd', html: '<p>x</p>', group: 'G', order: 1 } as never], 0, {
      styleSheets: [],
      siteScript: '/s.js',
      splash: siteSplash(),
    });
    const linked = [...page.matchAll(/(?:href|src)="\/([^"]+\.(?:svg|png|webmanifest))"/g)].map((m) => m[1]);
    expect(linked).toEqual(expect.arrayContaining(['favicon.svg', 'tq-logo.svg', 'manifest.webmanifest', 'icons/apple-touch-icon.png']));
    for (const name of linked) expect(files.has(name), name).toBe(true);
    const theme = /<meta name="theme-color" content="([^"]+)">/.exec(page)?.[1];
    expect(theme).toBe(JSON.parse(files.get('manifest.webmanifest') as string).theme_color);
  });

  it('the plugin emits every brand file and the dev server answers them', async () => {
    const emitted: string[] = [];
    const plugin = iconsPlugin() as any;
    await plugin.generateBundle.call({ emitFile: (f: { fileName: string }) => emitted.push(f.fileName) });
    expect(emitted.sort()).toEqual([...files.keys()].sort());
    let middleware: any;
    plugin.configureServer({ middlewares: { use: (fn: unknown) => (middleware = fn) } });
    const ask = (url: string) =>
      new Promise<{ type?: string; body?: unknown; next: boolean }>((done) => {
        const out: { type?: string; body?: unknown; next: boolean } = { next: false };
        middleware(
          { url },
          { setHeader: (_k: string, v: string) => (out.type = v), end: (b: unknown) => done({ ...out, body: b }) },
          () => done({ ...out, next: true }),
        );
      });
    expect(await ask('/manifest.webmanifest?v=1')).toMatchObject({ type: 'application/manifest+json', next: false });
    expect((await ask('/icons/icon-192.png')).type).toBe('image/png');
    expect((await ask('/icons/splash/splash-750x1334-dark.png')).type).toBe('image/png');
    expect((await ask('/src/web/main.tsx')).next).toBe(true);
  });
});

describe("the host's icons", () => {
  const out = mkdtempSync(join(tmpdir(), 'tq-host-icons-'));
  afterAll(() => rmSync(out, { recursive: true, force: true }));
  writeHostIcons(out);

  it.each(HOST_ICON_SIZES.map((s) => [s]))('the icon theme gets a %i pixel tovrin.png', (size) => {
    const bytes = readFileSync(join(out, 'hicolor', `${size}x${size}`, 'apps', 'tovrin.png'));
    expect(pngHeader(bytes)).toMatchObject({ width: size, height: size });
  });

  it('the window icons are compiled in, one array per size', () => {
    const source = readFileSync(join(out, 'window_icons.cc'), 'utf8');
    for (const size of WINDOW_ICON_SIZES) expect(source).toContain(`{reinterpret_cast<const char*>(kIcon${size}), sizeof kIcon${size}}`);
    expect(source.match(/^const unsigned char kIcon\d+\[\] = \{$/gm)?.length).toBe(WINDOW_ICON_SIZES.length);
  });
});
