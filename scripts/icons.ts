// The program's icons, favicon, logo file and web app manifest, all drawn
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
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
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

/** Every brand file of the web build, by its name in the output folder. */
export function webBrandFiles(): Map<string, string | Uint8Array> {
  const files = new Map<string, string | Uint8Array>();
  files.set('favicon.svg', iconSvg('app'));
  files.set('tq-logo.svg', logoSvg());
  files.set('manifest.webmanifest', webManifest());
  for (const i of WEB_ICONS) files.set(i.file, renderPng(iconSvg(i.variant), i.size));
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
