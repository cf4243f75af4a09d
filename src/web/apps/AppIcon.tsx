// The square tile every part of the client draws for an app. A gallery picture
// when the icon names one; otherwise a tile tinted with the app's colour (or a
// hue from its seed) holding its custom mark, its named glyph or its initial.

import { useEffect, useState } from 'react';
import { appHue } from '../../shared/app-scope.ts';
import { SHA256_HEX } from '../../shared/app-install.ts';
import { sha256Hex } from '../../shared/crypto.ts';
import { getServerUrl, httpFetch } from '../lib/api';
import { sanitizeSvg, svgDataUrl } from '../shell/components/sanitize-svg';
import { APP_ICON_GLYPHS } from './icon-glyphs';
import './app-icon.css';

export type AppIconSpec =
  | { kind: 'asset'; hash: string }
  | { kind: 'svg'; value: string }
  | { kind: 'lucide'; value: string }
  | null
  | undefined;

type Drawn = { type: 'asset'; src: string; hash: string } | { type: 'svg'; markup: string } | { type: 'glyph'; name: string } | { type: 'letter' };

const FALLBACK_GLYPH = 'shapes';
const knownGlyph = (name: unknown): name is string =>
  typeof name === 'string' && Object.prototype.hasOwnProperty.call(APP_ICON_GLYPHS, name);

/**
 * What a tile shows for an icon record. A mark or glyph that cannot be drawn
 * still says "this app has an icon" with the shapes glyph; anything that is
 * not an icon record at all draws like no icon.
 */
export function appIconContent(icon: unknown, serverUrl: string = getServerUrl()): Drawn {
  if (icon && typeof icon === 'object') {
    const i = icon as Record<string, unknown>;
    // A gallery picture is a blob named by its digest, which is checked on arrival.
    if (i.kind === 'asset' && typeof i.hash === 'string' && SHA256_HEX.test(i.hash)) {
      return { type: 'asset', src: serverUrl + '/api/gallery/blob/' + i.hash, hash: i.hash };
    }
    if (i.kind === 'svg') {
      const markup = sanitizeSvg(i.value);
      return markup ? { type: 'svg', markup } : { type: 'glyph', name: FALLBACK_GLYPH };
    }
    if (i.kind === 'lucide') return { type: 'glyph', name: knownGlyph(i.value) ? i.value : FALLBACK_GLYPH };
  }
  return { type: 'letter' };
}

/** The letter of a tile without an icon: the name's first character, upper-cased. */
export function appIconLetter(name: string | null | undefined): string {
  const first = Array.from(name ?? '')[0];
  return first ? first.toUpperCase() : '?';
}

type IconFetch = (url: string) => Promise<{ status: number; arrayBuffer(): Promise<ArrayBuffer> }>;

const assetUrls = new Map<string, Promise<string | null>>();

/**
 * A gallery picture as a `blob:` address: the window's image policy admits no
 * service address, so the bytes come through the client's fetch (the shell's
 * HTTP fetch) and are shown only when their digest is the one asked for.
 * Each digest is fetched once per window; a failure draws the letter tile.
 */
export function loadAssetIcon(src: string, hash: string, fetchFn: IconFetch = httpFetch as unknown as IconFetch): Promise<string | null> {
  let p = assetUrls.get(hash);
  if (!p) {
    p = (async () => {
      try {
        const res = await fetchFn(src);
        if (res.status < 200 || res.status > 299) return null;
        const bytes = new Uint8Array(await res.arrayBuffer());
        if ((await sha256Hex(bytes)) !== hash) return null;
        return URL.createObjectURL(new Blob([bytes]));
      } catch {
        return null;
      }
    })();
    assetUrls.set(hash, p);
    // A failed load may be tried again by a later tile.
    void p.then((u) => u === null && assetUrls.delete(hash));
  }
  return p;
}

function useAssetIcon(drawn: Drawn): string | null | undefined {
  const [url, setUrl] = useState<string | null | undefined>(undefined);
  const src = drawn.type === 'asset' ? drawn.src : null;
  const hash = drawn.type === 'asset' ? drawn.hash : null;
  useEffect(() => {
    if (!src || !hash) return;
    let live = true;
    setUrl(undefined);
    void loadAssetIcon(src, hash).then((u) => live && setUrl(u));
    return () => {
      live = false;
    };
  }, [src, hash]);
  return url;
}

export interface AppIconProps {
  icon?: unknown;
  name: string;
  seed?: string | null;
  color?: string | null;
  size?: number;
  /** Extra classes on the tile, for instance a larger corner radius. */
  className?: string;
  /** A corner radius in pixels that wins over any class. */
  radius?: number;
}

export function AppIcon({ icon, name, seed, color, size = 28, className, radius }: AppIconProps) {
  const drawn = appIconContent(icon);
  const assetUrl = useAssetIcon(drawn);
  const classes = ['tq-app-icon', className].filter(Boolean).join(' ');
  const box = {
    width: size,
    height: size,
    ...(radius !== undefined ? { borderRadius: radius } : {}),
    flex: 'none' as const,
    display: 'inline-flex',
    alignItems: 'center',
    justifyContent: 'center',
    overflow: 'hidden',
  };
  if (drawn.type === 'asset') {
    // A picture is the whole tile: no tile colour, also while its bytes are
    // checked or when they fail (an empty square of the same size then).
    return (
      <span aria-hidden="true" className={classes} data-app-icon="asset" style={box}>
        {assetUrl && <img src={assetUrl} alt="" width={size} height={size} style={{ width: size, height: size, objectFit: 'cover' }} />}
      </span>
    );
  }
  const hue = appHue(color, seed || name);
  const tile = `hsl(${hue} var(--app-tint-s) var(--app-tint-tile-l) / var(--app-tint-tile-a))`;
  const glyph = `hsl(${hue} var(--app-tint-s) var(--app-tint-glyph-l))`;
  let content;
  if (drawn.type === 'svg') {
    const inner = Math.round(size * 0.6);
    // The mark is an image used as a mask over the foreground colour: it
    // never enters the page as markup, so nothing in it can reach past this
    // box, and its shapes take the tile's colour as currentColor would.
    const mask = `url("${svgDataUrl(drawn.markup)}")`;
    content = (
      <span
        className="tq-app-icon-svg"
        style={{
          width: inner,
          height: inner,
          display: 'block',
          backgroundColor: 'currentColor',
          WebkitMaskImage: mask,
          maskImage: mask,
          WebkitMaskRepeat: 'no-repeat',
          maskRepeat: 'no-repeat',
          WebkitMaskPosition: 'center',
          maskPosition: 'center',
          WebkitMaskSize: 'contain',
          maskSize: 'contain',
        }}
      />
    );
  } else if (drawn.type === 'glyph') {
    const Glyph = APP_ICON_GLYPHS[drawn.name];
    content = <Glyph size={Math.round(size * 0.54)} strokeWidth={1.75} absoluteStrokeWidth data-glyph={drawn.name} />;
  } else {
    content = <span style={{ fontSize: size * 0.42, fontWeight: 600, lineHeight: 1 }}>{appIconLetter(name)}</span>;
  }
  return (
    <span aria-hidden="true" className={classes} data-app-icon={drawn.type} data-hue={hue} style={{ ...box, background: tile, color: glyph }}>
      {content}
    </span>
  );
}
