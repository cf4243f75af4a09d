// The rule that admits a person's custom one-colour SVG icon. It runs alike in
// the client (the icon picker, every tile) and in the service (a published
// manifest's icon), so it needs no DOM: the text is parsed here, kept only
// where it is drawing, and written out again from the parsed tree.
//
// Why not rewrite the text: an icon comes from other people (a gallery
// listing, a forked app's record), and a change made with patterns on markup
// text can end one attribute's value and start another (`fill='x'` inside a
// longer value). Here every value is escaped as it is written, every element
// and attribute is from a short list of shapes and their geometry, and a
// `style` keeps only its fill and stroke colours. The client also draws the
// result as an image (a CSS mask), so even an admitted icon never enters the
// page as markup and cannot reach outside its box.

export const SVG_MAX_CHARS = 16_384;

/** Fragments that refuse an icon outright, compared on the lower-cased text. */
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
const KEPT_COLOURS = ['none', 'transparent', 'currentcolor'];
const SVG_NS = 'http://www.w3.org/2000/svg';
const MAX_DEPTH = 32;

/** Shapes and what groups and paints them; anything else is left out with its content. */
const ELEMENTS = new Map(
  ['svg', 'g', 'path', 'circle', 'ellipse', 'line', 'polyline', 'polygon', 'rect', 'defs', 'linearGradient', 'radialGradient', 'stop', 'clipPath', 'mask'].map((n) => [n.toLowerCase(), n]),
);

/** Geometry and paint attributes, by their lower-cased name; others are left out. */
const ATTRIBUTES = new Map(
  [
    'id',
    'viewBox',
    'preserveAspectRatio',
    'x',
    'y',
    'width',
    'height',
    'x1',
    'y1',
    'x2',
    'y2',
    'cx',
    'cy',
    'r',
    'rx',
    'ry',
    'fx',
    'fy',
    'd',
    'points',
    'pathLength',
    'transform',
    'offset',
    'fill',
    'stroke',
    'stroke-width',
    'stroke-linecap',
    'stroke-linejoin',
    'stroke-miterlimit',
    'stroke-dasharray',
    'stroke-dashoffset',
    'stroke-opacity',
    'fill-opacity',
    'fill-rule',
    'clip-rule',
    'opacity',
    'clip-path',
    'mask',
    'stop-color',
    'stop-opacity',
    'display',
    'visibility',
    'vector-effect',
    'shape-rendering',
    'paint-order',
    'gradientUnits',
    'gradientTransform',
    'spreadMethod',
    'clipPathUnits',
    'maskUnits',
    'maskContentUnits',
    'style',
  ].map((n) => [n.toLowerCase(), n]),
);

interface SvgNode {
  name: string;
  attrs: [string, string][];
  children: SvgNode[];
}

class Refused extends Error {}
const refuse = (): never => {
  throw new Refused();
};

const ENTITIES: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };

function decodeEntities(s: string): string {
  return s.replace(/&(#x[0-9a-f]{1,6}|#[0-9]{1,7}|[a-z]+);/gi, (all, ref: string) => {
    if (ref[0] !== '#') return ENTITIES[ref.toLowerCase()] ?? all;
    const code = ref[1] === 'x' || ref[1] === 'X' ? parseInt(ref.slice(2), 16) : parseInt(ref.slice(1), 10);
    return code > 0 && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff) ? String.fromCodePoint(code) : all;
  });
}

const NAME = /[^\s"'<>/=]+/y;
const SPACE = /\s*/y;

function match(re: RegExp, text: string, at: number): string | null {
  re.lastIndex = at;
  const m = re.exec(text);
  return m ? m[0] : null;
}

/**
 * The element tree of the text, whose root must be an `svg` element that ends
 * the text. Comments are skipped; declarations, processing instructions,
 * character data sections, a tag that does not close or a closing tag that
 * does not match refuse the icon. Names are kept as written.
 */
function parse(text: string): SvgNode {
  const stack: SvgNode[] = [];
  let root: SvgNode | null = null;
  let i = 0;
  while (i < text.length) {
    const lt = text.indexOf('<', i);
    if (lt < 0) {
      if (text.slice(i).trim() !== '' && !stack.length) refuse();
      break;
    }
    // Text between tags: only white space may stand outside the root.
    if (!stack.length && text.slice(i, lt).trim() !== '') refuse();
    i = lt;
    if (text.startsWith('<!--', i)) {
      const end = text.indexOf('-->', i + 4);
      if (end < 0) refuse();
      i = end + 3;
      continue;
    }
    if (text.startsWith('<!', i) || text.startsWith('<?', i)) refuse();
    if (text.startsWith('</', i)) {
      const name = match(NAME, text, i + 2) ?? refuse();
      let j = i + 2 + name.length;
      j += match(SPACE, text, j)!.length;
      if (text[j] !== '>') refuse();
      const open = stack.pop() ?? refuse();
      if (open.name.toLowerCase() !== name.toLowerCase()) refuse();
      i = j + 1;
      continue;
    }
    const name = match(NAME, text, i + 1) ?? refuse();
    if (root && !stack.length) refuse();
    const node: SvgNode = { name, attrs: [], children: [] };
    let j = i + 1 + name.length;
    const seen = new Set<string>();
    for (;;) {
      const sp = match(SPACE, text, j)!;
      j += sp.length;
      if (text.startsWith('/>', j) || text[j] === '>') break;
      if (j >= text.length || !sp) refuse();
      const attr = match(NAME, text, j) ?? refuse();
      j += attr.length;
      j += match(SPACE, text, j)!.length;
      let value = '';
      if (text[j] === '=') {
        j += 1;
        j += match(SPACE, text, j)!.length;
        const q = text[j];
        if (q === '"' || q === "'") {
          const end = text.indexOf(q, j + 1);
          if (end < 0) refuse();
          value = text.slice(j + 1, end);
          j = end + 1;
        } else {
          value = match(/[^\s"'=<>`]+/y, text, j) ?? refuse();
          j += value.length;
        }
      }
      const key = attr.toLowerCase();
      if (seen.has(key)) refuse();
      seen.add(key);
      if (value.includes('<')) refuse();
      node.attrs.push([attr, decodeEntities(value)]);
    }
    const selfClosing = text[j] === '/';
    i = j + (selfClosing ? 2 : 1);
    if (stack.length) stack[stack.length - 1].children.push(node);
    else root = node;
    if (!selfClosing) {
      if (stack.length >= MAX_DEPTH) refuse();
      stack.push(node);
    }
  }
  if (stack.length || !root || root.name.toLowerCase() !== 'svg') refuse();
  return root!;
}

const startsWithKept = (value: string) => {
  const v = value.trim().toLowerCase();
  return KEPT_COLOURS.some((k) => v.startsWith(k));
};

/** A fill or stroke attribute keeps "none", "transparent" and "currentColor"; any other value becomes currentColor. */
function paintAttr(value: string): string {
  const v = value.trim();
  return KEPT_COLOURS.includes(v.toLowerCase()) ? v : 'currentColor';
}

/**
 * A style keeps its fill and stroke declarations only. A value that begins
 * with "none", "transparent" or "currentColor" stays as written, unless it
 * carries what could reach past a colour (a function, an escape, a quote);
 * every other value becomes currentColor.
 */
function paintStyle(css: string): string | null {
  const kept: string[] = [];
  for (const decl of css.split(';')) {
    const colon = decl.indexOf(':');
    if (colon < 0) continue;
    const prop = decl.slice(0, colon).trim().toLowerCase();
    if (prop !== 'fill' && prop !== 'stroke') continue;
    const value = decl.slice(colon + 1).trim();
    const plain = !/[()\\"'<>&@{}/]/.test(value);
    kept.push(`${prop}: ${startsWithKept(value) && plain ? value : 'currentColor'}`);
  }
  return kept.length ? kept.join('; ') : null;
}

const LOCAL_REF = /^url\(\s*#[A-Za-z_][\w.-]*\s*\)$/;
const GEOMETRY = /^[\w\s.,%#+\-()]*$/;
const NUMBER = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?$/i;

/** A viewBox of four finite numbers with a positive width and height, written with single spaces. */
function viewBoxOf(value: string): string | null {
  const parts = value.trim().split(/[\s,]+/);
  if (parts.length !== 4 || !parts.every((p) => NUMBER.test(p))) return null;
  const n = parts.map(Number);
  if (!n.every(Number.isFinite) || n[2] <= 0 || n[3] <= 0) return null;
  return parts.join(' ');
}

/** The size an old-style icon gives with width and height alone ("24", "24px"). */
function lengthOf(value: string | undefined): string | null {
  const m = value?.trim().match(/^(\d+\.?\d*|\.\d+)(?:px)?$/);
  return m && Number(m[1]) > 0 ? m[1] : null;
}

function cleanAttrs(node: SvgNode, isRoot: boolean): [string, string][] {
  const out: [string, string][] = [];
  for (const [raw, value] of node.attrs) {
    const name = ATTRIBUTES.get(raw.toLowerCase());
    if (!name) continue;
    // The root's own size is the box it is drawn in, never a size of its own.
    if (isRoot && (name === 'width' || name === 'height' || name === 'x' || name === 'y')) continue;
    if (name === 'fill' || name === 'stroke') {
      out.push([name, paintAttr(value)]);
      continue;
    }
    if (name === 'style') {
      const css = paintStyle(value);
      if (css) out.push([name, css]);
      continue;
    }
    if (name === 'viewBox') {
      const vb = viewBoxOf(value);
      if (vb) out.push([name, vb]);
      continue;
    }
    if (name === 'clip-path' || name === 'mask') {
      if (LOCAL_REF.test(value.trim()) || value.trim() === 'none') out.push([name, value.trim()]);
      continue;
    }
    // Geometry is numbers, words and a transform's parentheses: never a
    // reference, a quote, an escape or markup.
    if (!GEOMETRY.test(value) || /url\s*\(/i.test(value)) continue;
    out.push([name, value.replace(/\s+/g, ' ')]);
  }
  if (isRoot && !out.some(([n]) => n === 'viewBox')) {
    const get = (k: string) => node.attrs.find(([n]) => n.toLowerCase() === k)?.[1];
    const w = lengthOf(get('width'));
    const h = lengthOf(get('height'));
    if (w && h) out.unshift(['viewBox', `0 0 ${w} ${h}`]);
  }
  return out;
}

function clean(node: SvgNode, isRoot: boolean): SvgNode | null {
  const name = ELEMENTS.get(node.name.toLowerCase());
  // Only the root may be an svg element: a nested one would bring a size and a box of its own.
  if (!name || (name === 'svg') !== isRoot) return null;
  const children = node.children.map((c) => clean(c, false)).filter((c): c is SvgNode => c !== null);
  return { name, attrs: cleanAttrs(node, isRoot), children };
}

const escapeAttr = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

function write(node: SvgNode, isRoot: boolean): string {
  const attrs = (isRoot ? [['xmlns', SVG_NS] as [string, string], ...node.attrs] : node.attrs).map(([n, v]) => ` ${n}="${escapeAttr(v)}"`).join('');
  const inner = node.children.map((c) => write(c, false)).join('');
  // The root always closes with "</svg>", so the written form passes this rule again unchanged.
  return !inner && !isRoot ? `<${node.name}${attrs}/>` : `<${node.name}${attrs}>${inner}</${node.name}>`;
}

/** The checks on the text as it stands: size, the svg element around it, and nothing that can run or fetch. */
function textPasses(text: string): boolean {
  if (text === '' || text.length > SVG_MAX_CHARS) return false;
  if (!/^<svg[\s>]/i.test(text) || !/<\/svg>$/i.test(text)) return false;
  const lower = text.toLowerCase();
  if (FORBIDDEN.some((f) => lower.includes(f))) return false;
  return !EVENT_ATTR.test(text) && !HREF_ATTR.test(text);
}

/**
 * The admitted form of a custom SVG icon, or null when it cannot be used.
 * Null when the value is not text, is empty or longer than 16,384 characters,
 * is not one `svg` element, names anything that can run or fetch, or does not
 * parse. Otherwise the icon written anew: shapes, groups, gradients, clips and
 * masks with their geometry; fills and strokes as currentColor (none,
 * transparent and currentColor stay); no size on the root (a viewBox instead).
 * The result is stable: admitting it again gives the same text.
 */
export function sanitizeSvg(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const text = value.trim();
  if (!textPasses(text)) return null;
  let tree: SvgNode | null;
  try {
    tree = clean(parse(text), true);
  } catch (e) {
    if (e instanceof Refused) return null;
    throw e;
  }
  if (!tree) return null;
  const out = write(tree, true);
  // Decoded character references could spell what the text checks refuse.
  return out.length <= SVG_MAX_CHARS && textPasses(out) ? out : null;
}

/** An admitted icon as an image address, for a CSS mask or an image element. */
export function svgDataUrl(admitted: string): string {
  return 'data:image/svg+xml,' + encodeURIComponent(admitted);
}
