// The shell's name for the custom icon rule, which lives with the code the
// service shares so that both sides admit exactly the same icons.
export { SVG_MAX_CHARS, sanitizeSvg, svgDataUrl } from '../../../shared/svg-icon.ts';
