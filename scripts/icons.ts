// The program's icons, launch images, favicon, logo file and web app manifest, all drawn
// from the product mark (src/web/shell/components/logo-mark.ts) at build time.
// SVG is written here; the PNG sizes are rendered with rsvg-convert
// (Debian package librsvg2-bin).
//
// The web build emits `webBrandFiles()` (scripts/vite-icons-plugin.ts). The
// host's build runs this file:
//
//   node scripts/icons.ts host OUT_DIR
//
// which writes OUT_DIR/hicolor/<n>x<n>/apps/tovrin.png (the icon the .desktop
// file names) and OUT_DIR/window_icons.cc (the window's icons, compiled in).
import { execFile, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { LOGO_PATHS, LOGO_VIEW_BOX } from '../src/web/shell/components/logo-mark.ts';

export const BRAND = {
  name: 'Tovrin',
  accent: '#3E5C4E',
  paper: '#F7F5F0',
  night: '#1a1a1e',
  nightMark: '#A9C7B7',
  day: '#fafaf9',
} as const;

export type IconVariant = 'app' | 'dark' | 'maskable' | 'touch';

const CANVAS = 512;

/** The mark in `fill`, its longer side `scale` of the canvas, centred. */
function mark(scale: number, fill: string): string {
  const s = (CANVAS * scale) / Math.max(LOGO_VIEW_BOX.width, LOGO_VIEW_BOX.height);
  const x = (CANVAS - LOGO_VIEW_BOX.width * s) / 2;
  const y = (CANVAS - LOGO_VIEW_BOX.height * s) / 2;
  const paths = LOGO_PATHS.map((p) => `<path d="${p.d}"${p.opacity === 1 ? '' : ` opacity="${p.opacity}"`}/>`).join('');
  return `<g transform="translate(${x.toFixed(2)} ${y.toFixed(2)}) scale(${s.toFixed(5)})" fill="${fill}">${paths}</g>`;
}

function svg(body: string, viewBox = `0 0 ${CANVAS} ${CANVAS}`): string {
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="${viewBox}">${body}</svg>\n`;
}

/**
 * One icon drawing on a 512 canvas. "app" and "dark" are rounded tiles with
 * a margin, as desktop and browser icons are; "maskable" fills the canvas and
 * keeps the mark inside the central circle a platform may cut it to;
 * "touch" fills the canvas (the platform rounds its corners itself).
 */
export function iconSvg(variant: IconVariant): string {
  const tile = (fill: string) => `<rect x="24" y="24" width="464" height="464" rx="104" fill="${fill}"/>`;
  switch (variant) {
    case 'app':
      return svg(tile(BRAND.accent) + mark(0.56, BRAND.paper));
    case 'dark':
      return svg(tile(BRAND.night) + mark(0.56, BRAND.nightMark));
    case 'maskable':
      return svg(`<rect width="512" height="512" fill="${BRAND.accent}"/>` + mark(0.5, BRAND.paper));
    case 'touch':
      return svg(`<rect width="512" height="512" fill="${BRAND.accent}"/>` + mark(0.6, BRAND.paper));
  }
}

/** The mark alone on a transparent ground, in the accent colour (the docs pages' header). */
export function logoSvg(): string {
  const paths = LOGO_PATHS.map((p) => `<path d="${p.d}"${p.opacity === 1 ? '' : ` opacity="${p.opacity}"`}/>`).join('');
  return svg(`<g fill="${BRAND.accent}">${paths}</g>`, `0 0 ${LOGO_VIEW_BOX.width} ${LOGO_VIEW_BOX.height}`);
}

export const WEB_ICONS: readonly { file: string; variant: IconVariant; size: number }[] = [
  { file: 'icons/icon-192.png', variant: 'app', size: 192 },
  { file: 'icons/icon-512.png', variant: 'app', size: 512 },
  { file: 'icons/icon-dark-512.png', variant: 'dark', size: 512 },
  { file: 'icons/icon-maskable-512.png', variant: 'maskable', size: 512 },
  { file: 'icons/apple-touch-icon.png', variant: 'touch', size: 180 },
];

/**
 * The launch images a phone or tablet shows while a page added to its home
 * screen starts: one per screen, portrait, in the light and the dark theme.
 * `width` and `height` are the screen in CSS pixels, `ratio` its pixels per
 * CSS pixel; the image is the screen in device pixels.
 */
export const SPLASH_SCREENS: readonly { width: number; height: number; ratio: number }[] = [
  { width: 1024, height: 1366, ratio: 2 },
  { width: 834, height: 1194, ratio: 2 },
  { width: 820, height: 1180, ratio: 2 },
  { width: 810, height: 1080, ratio: 2 },
  { width: 768, height: 1024, ratio: 2 },
  { width: 430, height: 932, ratio: 3 },
  { width: 428, height: 926, ratio: 3 },
  { width: 393, height: 852, ratio: 3 },
  { width: 390, height: 844, ratio: 3 },
  { width: 375, height: 812, ratio: 3 },
  { width: 414, height: 896, ratio: 2 },
  { width: 375, height: 667, ratio: 2 },
];

export type SplashTheme = 'light' | 'dark';

export interface SplashImage {
  /** Name in the build output: "icons/splash/splash-" + size + ".png". */
  file: string;
  theme: SplashTheme;
  /** Device pixels. */
  width: number;
  height: number;
  /** The media query of its install tag. */
  media: string;
}

/** The 24 launch images: every screen of SPLASH_SCREENS in both themes. */
export function splashImages(): SplashImage[] {
  const out: SplashImage[] = [];
  for (const theme of ['light', 'dark'] as const) {
    for (const s of SPLASH_SCREENS) {
      const width = s.width * s.ratio;
      const height = s.height * s.ratio;
      const size = `${width}x${height}${theme === 'dark' ? '-dark' : ''}`;
      out.push({
        file: `icons/splash/splash-${size}.png`,
        theme,
        width,
        height,
        media:
          `(device-width: ${s.width}px) and (device-height: ${s.height}px) and (-webkit-device-pixel-ratio: ${s.ratio})` +
          ` and (orientation: portrait) and (prefers-color-scheme: ${theme})`,
      });
    }
  }
  return out;
}

/** A launch image's drawing: the theme's page colour with the mark centred, a quarter of the narrower side. */
export function splashSvg(width: number, height: number, theme: SplashTheme): string {
  const ground = theme === 'dark' ? BRAND.night : BRAND.day;
  const ink = theme === 'dark' ? BRAND.nightMark : BRAND.accent;
  const side = Math.min(width, height) * 0.25;
  const s = side / Math.max(LOGO_VIEW_BOX.width, LOGO_VIEW_BOX.height);
  const x = (width - LOGO_VIEW_BOX.width * s) / 2;
  const y = (height - LOGO_VIEW_BOX.height * s) / 2;
  const paths = LOGO_PATHS.map((p) => `<path d="${p.d}"${p.opacity === 1 ? '' : ` opacity="${p.opacity}"`}/>`).join('');
  return svg(
    `<rect width="${width}" height="${height}" fill="${ground}"/>` +
      `<g transform="translate(${x.toFixed(2)} ${y.toFixed(2)}) scale(${s.toFixed(5)})" fill="${ink}">${paths}</g>`,
    `0 0 ${width} ${height}`,
  );
}

/** The icon theme's sizes installed for the .desktop file. */
export const HOST_ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512] as const;
/** The sizes the window carries; the window manager picks among them (X11 takes none larger). */
export const WINDOW_ICON_SIZES = [16, 32, 48, 64, 128] as const;

/** A PNG of `size` x `size` pixels of the drawing. */
export function renderPng(svgText: string, size: number): Buffer {
  try {
    return execFileSync('rsvg-convert', ['--width', String(size), '--height', String(size), '--format', 'png'], {
      input: svgText,
      maxBuffer: 64 * 1024 * 1024,
    });
  } catch (e) {
    throw new Error(`icons: rsvg-convert could not render a ${size} px icon (Debian package librsvg2-bin): ${(e as Error).message}`);
  }
}

// Rendered PNGs by the digest of what drew them, so that a build renders only
// drawings it has not rendered before (the launch images take seconds each).
const RENDER_CACHE = resolve(fileURLToPath(import.meta.url), '..', '..', 'node_modules', '.cache', 'tq-icons');

function cachedPng(key: string): Buffer | null {
  try {
    return readFileSync(join(RENDER_CACHE, `${key}.png`));
  } catch {
    return null;
  }
}

function storePng(key: string, png: Buffer): void {
  try {
    mkdirSync(RENDER_CACHE, { recursive: true });
    // Written aside and renamed, so that a build running beside this one never reads half a file.
    const tmp = join(RENDER_CACHE, `${key}.${process.pid}.tmp`);
    writeFileSync(tmp, png);
    renameSync(tmp, join(RENDER_CACHE, `${key}.png`));
  } catch {
    // A cache that cannot be written only costs the next build the rendering.
  }
}

/** `renderPng` in a child process of its own, so that many images render side by side. */
export async function renderPngAsync(svgText: string, width: number, height = width): Promise<Buffer> {
  const key = createHash('sha256').update(`${width}x${height}\n${svgText}`).digest('hex');
  const cached = cachedPng(key);
  // Only a PNG of the asked size counts: a damaged cache file is rendered again.
  if (cached && cached.length > 24 && cached.readUInt32BE(16) === width && cached.readUInt32BE(20) === height) return cached;
  const png = await renderPngFresh(svgText, width, height);
  storePng(key, png);
  return png;
}

function renderPngFresh(svgText: string, width: number, height: number): Promise<Buffer> {
  return new Promise((resolvePng, reject) => {
    const child = execFile(
      'rsvg-convert',
      ['--width', String(width), '--height', String(height), '--format', 'png'],
      { encoding: 'buffer', maxBuffer: 64 * 1024 * 1024 },
      (err, stdout) => {
        if (err) reject(new Error(`icons: rsvg-convert could not render a ${width}x${height} image (Debian package librsvg2-bin): ${err.message}`));
        else resolvePng(stdout);
      },
    );
    child.stdin?.end(svgText);
  });
}

/** Runs `jobs` with at most `limit` of them under way at once; results in the jobs' order. */
async function inParallel<T>(jobs: (() => Promise<T>)[], limit: number): Promise<T[]> {
  const out: T[] = new Array(jobs.length);
  let next = 0;
  const worker = async () => {
    while (next < jobs.length) {
      const i = next++;
      out[i] = await jobs[i]();
    }
  };
  await Promise.all(Array.from({ length: Math.max(1, Math.min(limit, jobs.length)) }, worker));
  return out;
}

export function webManifest(): string {
  const icon = (file: string, size: number, purpose?: string) => ({
    src: `/${file}`,
    sizes: `${size}x${size}`,
    type: 'image/png',
    ...(purpose ? { purpose } : {}),
  });
  return `${JSON.stringify(
    {
      name: BRAND.name,
      short_name: BRAND.name,
      description: 'Plain files, synced live and encrypted on your devices.',
      start_url: '/',
      scope: '/',
      display: 'standalone',
      background_color: BRAND.day,
      theme_color: BRAND.accent,
      icons: [icon('icons/icon-192.png', 192), icon('icons/icon-512.png', 512), icon('icons/icon-maskable-512.png', 512, 'maskable')],
    },
    null,
    2,
  )}\n`;
}

/**
 * Every brand file of the web build, by its name in the output folder. The
 * PNGs render in parallel: the launch images are screen-sized, and one after
 * the other they would hold up every build.
 */
export async function webBrandFiles(): Promise<Map<string, string | Uint8Array>> {
  const files = new Map<string, string | Uint8Array>();
  files.set('favicon.svg', iconSvg('app'));
  files.set('tq-logo.svg', logoSvg());
  files.set('manifest.webmanifest', webManifest());
  const pngs: { file: string; render: () => Promise<Buffer> }[] = [
    ...WEB_ICONS.map((i) => ({ file: i.file, render: () => renderPngAsync(iconSvg(i.variant), i.size) })),
    ...splashImages().map((i) => ({ file: i.file, render: () => renderPngAsync(splashSvg(i.width, i.height, i.theme), i.width, i.height) })),
  ];
  const rendered = await inParallel(
    pngs.map((p) => p.render),
    availableParallelism(),
  );
  pngs.forEach((p, i) => files.set(p.file, rendered[i]));
  return files;
}

function cArray(name: string, bytes: Uint8Array): string {
  const rows: string[] = [];
  for (let i = 0; i < bytes.length; i += 24) rows.push('    ' + Array.from(bytes.subarray(i, i + 24), (b) => `0x${b.toString(16).padStart(2, '0')}`).join(', ') + ',');
  return `const unsigned char ${name}[] = {\n${rows.join('\n')}\n};\n`;
}

/** The host's icon files: the icon theme's sizes and the window's icons as C++ source. */
export function writeHostIcons(outDir: string): void {
  const app = iconSvg('app');
  const png = new Map<number, Buffer>();
  for (const size of HOST_ICON_SIZES) {
    const bytes = renderPng(app, size);
    png.set(size, bytes);
    const dir = join(outDir, 'hicolor', `${size}x${size}`, 'apps');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'tovrin.png'), bytes);
  }
  const arrays = WINDOW_ICON_SIZES.map((s) => cArray(`kIcon${s}`, png.get(s)!)).join('\n');
  const views = WINDOW_ICON_SIZES.map((s) => `      {reinterpret_cast<const char*>(kIcon${s}), sizeof kIcon${s}},`).join('\n');
  writeFileSync(
    join(outDir, 'window_icons.cc'),
    `// Generated by scripts/icons.ts from the product mark; do not edit.
#include "window_icons.h"

namespace tq::host {
namespace {
${arrays}
}  // namespace

const std::vector<std::string_view>& window_icon_pngs() {
  static const std::vector<std::string_view> icons = {
${views}
  };
  return icons;
}

}  // namespace tq::host
`,
  );
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [what, out] = process.argv.slice(2);
  if (what !== 'host' || !out) {
    process.stderr.write('usage: node scripts/icons.ts host OUT_DIR\n');
    process.exit(2);
  }
  writeHostIcons(out);
}
