import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { HOST_ICON_SIZES, WEB_ICONS, WINDOW_ICON_SIZES, iconSvg, logoSvg, webBrandFiles, writeHostIcons } from '../../../../scripts/icons.ts';
import iconsPlugin from '../../../../scripts/vite-icons-plugin.ts';
import { renderStaticDocPage } from '../../docs/static-pages.ts';
import { LOGO_PATHS } from './logo-mark.ts';

/** Width, height and colour type of a PNG, read from its header; null when the bytes are not a PNG. */
function pngHeader(bytes: Uint8Array): { width: number; height: number; colorType: number } | null {
  const b = Buffer.from(bytes);
  if (b.length < 33 || !b.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) return null;
  if (b.toString('latin1', 12, 16) !== 'IHDR') return null;
  return { width: b.readUInt32BE(16), height: b.readUInt32BE(20), colorType: b[25] };
}

const files = webBrandFiles();

describe('brand files of the web build', () => {
  it.each(WEB_ICONS.map((i) => [i.file, i.size, i.variant] as const))('%s is a PNG of %i pixels (%s)', (file, size, variant) => {
    const bytes = files.get(file);
    expect(bytes).toBeInstanceOf(Uint8Array);
    const h = pngHeader(bytes as Uint8Array);
    expect(h).toMatchObject({ width: size, height: size });
    // The tiles' rounded corners are transparent: colour type 6, RGBA.
    if (variant === 'app' || variant === 'dark') expect(h!.colorType).toBe(6);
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
    const page = renderStaticDocPage([{ slug: 'intro', title: 'Intro', description: 'd', html: '<p>x</p>', group: 'G', order: 1 } as never], 0);
    const linked = [...page.matchAll(/(?:href|src)="\/([^"]+\.(?:svg|png|webmanifest))"/g)].map((m) => m[1]);
    expect(linked).toEqual(expect.arrayContaining(['favicon.svg', 'tq-logo.svg', 'manifest.webmanifest', 'icons/apple-touch-icon.png']));
    for (const name of linked) expect(files.has(name), name).toBe(true);
    const theme = /<meta name="theme-color" content="([^"]+)">/.exec(page)?.[1];
    expect(theme).toBe(JSON.parse(files.get('manifest.webmanifest') as string).theme_color);
  });

  it('the plugin emits every brand file and the dev server answers them', () => {
    const emitted: string[] = [];
    const plugin = iconsPlugin() as any;
    plugin.generateBundle.call({ emitFile: (f: { fileName: string }) => emitted.push(f.fileName) });
    expect(emitted.sort()).toEqual([...files.keys()].sort());
    let middleware: any;
    plugin.configureServer({ middlewares: { use: (fn: unknown) => (middleware = fn) } });
    const ask = (url: string) => {
      const out: { type?: string; body?: unknown; next: boolean } = { next: false };
      middleware({ url }, { setHeader: (_k: string, v: string) => (out.type = v), end: (b: unknown) => (out.body = b) }, () => (out.next = true));
      return out;
    };
    expect(ask('/manifest.webmanifest?v=1')).toMatchObject({ type: 'application/manifest+json', next: false });
    expect(ask('/icons/icon-192.png').type).toBe('image/png');
    expect(ask('/src/web/main.tsx').next).toBe(true);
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
