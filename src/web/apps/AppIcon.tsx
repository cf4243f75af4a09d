// The square tile every part of the client draws for an app. A gallery picture
// when the icon names one; otherwise a tile tinted with the app's colour (or a
// hue from its seed) holding its custom mark, its named glyph or its initial.

import { appHue } from '../../shared/app-scope.ts';
import { getServerUrl } from '../lib/api';
import { sanitizeSvg } from '../shell/components/sanitize-svg';
import { initialOf } from '../shell/components/Avatar';
import { APP_ICON_GLYPHS } from './icon-glyphs';

export type AppIconSpec =
  | { kind: 'asset'; hash: string }
  | { kind: 'svg'; value: string }
  | { kind: 'lucide'; value: string }
  | null
  | undefined;

type Drawn = { type: 'asset'; src: string } | { type: 'svg'; markup: string } | { type: 'glyph'; name: string } | { type: 'letter' };

/** What a tile shows for an icon spec; anything unexpected draws like no icon. */
export function appIconContent(icon: unknown, serverUrl: string = getServerUrl()): Drawn {
  if (icon && typeof icon === 'object') {
    const i = icon as Record<string, unknown>;
    if (i.kind === 'asset' && typeof i.hash === 'string' && /^[A-Za-z0-9_-]+$/.test(i.hash)) {
      return { type: 'asset', src: serverUrl + '/api/gallery/blob/' + i.hash };
    }
    if (i.kind === 'svg') {
      const markup = sanitizeSvg(i.value);
      if (markup) return { type: 'svg', markup };
    }
    if (i.kind === 'lucide' && typeof i.value === 'string' && Object.prototype.hasOwnProperty.call(APP_ICON_GLYPHS, i.value)) {
      return { type: 'glyph', name: i.value };
    }
  }
  return { type: 'letter' };
}

export function AppIcon({
  icon,
  name,
  seed,
  color,
  size = 28,
  className,
  radius = 6,
}: {
  icon?: unknown;
  name: string;
  seed?: string | null;
  color?: string | null;
  size?: number;
  className?: string;
  radius?: number;
}) {
  const drawn = appIconContent(icon);
  const box = {
    width: size,
    height: size,
    borderRadius: radius,
    flex: 'none' as const,
    display: 'inline-flex',
    alignItems: 'center',
    justifyContent: 'center',
    overflow: 'hidden',
  };
  if (drawn.type === 'asset') {
    return (
      <span aria-hidden="true" className={className} style={box}>
        <img src={drawn.src} alt="" width={size} height={size} style={{ width: size, height: size, objectFit: 'cover' }} />
      </span>
    );
  }
  const hue = appHue(color, seed || name);
  const tile = `hsl(${hue} var(--app-tint-s) var(--app-tint-tile-l) / var(--app-tint-tile-a))`;
  const glyph = `hsl(${hue} var(--app-tint-s) var(--app-tint-glyph-l))`;
  const inner = Math.round(size * 0.6);
  let content;
  if (drawn.type === 'svg') {
    // The markup passed the icon check and the purifier above.
    content = <span className="tq-app-icon-svg" style={{ width: inner, height: inner, display: 'flex' }} dangerouslySetInnerHTML={{ __html: drawn.markup }} />;
  } else if (drawn.type === 'glyph') {
    const Glyph = APP_ICON_GLYPHS[drawn.name];
    content = <Glyph size={inner} strokeWidth={2} />;
  } else {
    content = <span style={{ fontSize: Math.round(size * 0.5), fontWeight: 600, lineHeight: 1 }}>{initialOf(name)}</span>;
  }
  return (
    <span aria-hidden="true" className={className} style={{ ...box, background: tile, color: glyph }}>
      {content}
    </span>
  );
}
