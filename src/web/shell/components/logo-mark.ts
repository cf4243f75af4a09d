// The product mark as data: a folded sheet with a crossbar. The Logo
// component draws it in the page; the build draws the program's icons, the
// favicon and the logo file from the same shapes.

export const LOGO_VIEW_BOX = { width: 764.79, height: 788.36 } as const;

export const LOGO_PATHS: readonly { d: string; opacity: number }[] = [
  {
    d: 'M96 40h572.79a56 56 0 0 1 56 56v118a40 40 0 0 1-40 40H472v454.36a40 40 0 0 1-40 40H332.79a40 40 0 0 1-40-40V254H80a40 40 0 0 1-40-40V96a56 56 0 0 1 56-56z',
    opacity: 1,
  },
  { d: 'M520 320h160.79a44 44 0 0 1 44 44v100L520 668.36z', opacity: 0.55 },
];
