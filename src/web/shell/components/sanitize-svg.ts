// Admits a person's custom one-colour SVG icon. The text is first refused on
// anything that can run or fetch (scripts, foreign content, references, event
// handlers), then passed through DOMPurify's SVG profile as a second line, and
// its colours are replaced by currentColor so it takes the colour around it.

import DOMPurify from 'dompurify';

export const SVG_MAX_CHARS = 16_384;

const FORBIDDEN = [
  '<script',
  '</script',
  '<foreignobject',
  '<iframe',
  '<image',
  '<use',
  '<style',
  '<a ',
  '<a>',
  '<set',
  '<animate',
  'javascript:',
  '<!doctype',
  '<!entity',
  'xlink:href',
];
const EVENT_ATTR = /\son[a-z]+\s*=/i;
const HREF_ATTR = /[\s:]href\s*=/i;
const KEPT_COLOURS = new Set(['none', 'transparent', 'currentcolor']);

type Purifier = { isSupported: boolean; sanitize(text: string, config: object): unknown };
let purifier: Purifier | null = null;
function getPurifier(): Purifier | null {
  if (purifier) return purifier;
  if (typeof window === 'undefined') return null;
  const p = (DOMPurify as unknown as (w: Window) => Purifier)(window);
  if (!p.isSupported) return null;
  purifier = p;
  return p;
}

function neutraliseColours(svg: string): string {
  const keep = (value: string) => KEPT_COLOURS.has(value.trim().toLowerCase());
  let out = svg.replace(/(\s)(fill|stroke)(\s*=\s*)(?:"([^"]*)"|'([^']*)')/gi, (all, sp, name, eq, dq, sq) => {
    const value = dq ?? sq ?? '';
    return keep(value) ? all : `${sp}${name}${eq}"currentColor"`;
  });
  out = out.replace(/(\sstyle\s*=\s*)(?:"([^"]*)"|'([^']*)')/gi, (_all, head, dq, sq) => {
    const quote = dq !== undefined ? '"' : "'";
    const css = (dq ?? sq ?? '').replace(/(^|[;\s])(fill|stroke)(\s*:\s*)([^;]*)/gi, (m: string, pre: string, name: string, colon: string, value: string) =>
      keep(value) ? m : `${pre}${name}${colon}currentColor`,
    );
    return head + quote + css + quote;
  });
  return out;
}

/** The admitted SVG text with its colours neutralised, or null. */
export function sanitizeSvg(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const text = value.trim();
  if (text === '' || text.length > SVG_MAX_CHARS) return null;
  if (!/^<svg[\s>]/i.test(text) || !/<\/svg>$/i.test(text)) return null;
  const lower = text.toLowerCase();
  if (FORBIDDEN.some((f) => lower.includes(f))) return null;
  if (EVENT_ATTR.test(text) || HREF_ATTR.test(text)) return null;

  // Without a DOM the second line cannot run: refuse rather than pass unchecked markup.
  const p = getPurifier();
  if (!p) return null;
  const clean = p.sanitize(text, { USE_PROFILES: { svg: true, svgFilters: true } });
  if (typeof clean !== 'string') return null;
  const trimmed = clean.trim();
  if (!/^<svg[\s>]/i.test(trimmed) || !/<\/svg>$/i.test(trimmed)) return null;
  return neutraliseColours(trimmed);
}
