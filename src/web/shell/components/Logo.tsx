import type { CSSProperties } from 'react';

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
      viewBox="0 0 764.79 788.36"
      height={size}
      width={size * WIDTH_RATIO}
      fill="currentColor"
      focusable="false"
      className={className}
      style={style}
      {...a11y}
    >
      {label ? <title>{label}</title> : null}
      <path d="M96 40h572.79a56 56 0 0 1 56 56v118a40 40 0 0 1-40 40H472v454.36a40 40 0 0 1-40 40H332.79a40 40 0 0 1-40-40V254H80a40 40 0 0 1-40-40V96a56 56 0 0 1 56-56z" />
      <path d="M520 320h160.79a44 44 0 0 1 44 44v100L520 668.36z" opacity="0.55" />
    </svg>
  );
}
