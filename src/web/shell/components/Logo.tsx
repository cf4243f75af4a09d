import type { CSSProperties } from 'react';
import { LOGO_PATHS, LOGO_VIEW_BOX } from './logo-mark.ts';

const WIDTH_RATIO = 0.9701;

/** The product mark: a folded sheet with a crossbar, drawn in the current text colour. */
export function Logo({
  size = 18,
  className,
  style,
  label,
}: {
  size?: number;
  className?: string;
  style?: CSSProperties;
  label?: string;
}) {
  const a11y = label ? { role: 'img', 'aria-label': label } : { 'aria-hidden': true as const };
  return (
    <svg
      viewBox={`0 0 ${LOGO_VIEW_BOX.width} ${LOGO_VIEW_BOX.height}`}
      height={size}
      width={size * WIDTH_RATIO}
      fill="currentColor"
      focusable="false"
      className={className}
      style={style}
      {...a11y}
    >
      {label ? <title>{label}</title> : null}
      {LOGO_PATHS.map((p) => (
        <path key={p.d} d={p.d} opacity={p.opacity === 1 ? undefined : p.opacity} />
      ))}
    </svg>
  );
}
