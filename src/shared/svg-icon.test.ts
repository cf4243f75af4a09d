// The custom icon rule without a DOM, as the service runs it: what a hostile
// icon text becomes, written out exactly.
import { describe, expect, it } from 'vitest';
import { SVG_MAX_CHARS, sanitizeSvg, svgDataUrl } from './svg-icon.ts';

const NS = 'xmlns="http://www.w3.org/2000/svg"';
const box = (inner: string, attrs = ' viewBox="0 0 24 24"') => `<svg${attrs}>${inner}</svg>`;
const out = (inner: string, attrs = ' viewBox="0 0 24 24"') => `<svg ${NS}${attrs}>${inner}</svg>`;
const COVER = 'position:fixed;top:0;left:0;width:100vw;height:100vh;z-index:99999';

describe('sanitizeSvg writes a hostile icon anew', () => {
  it.each<[string, string, string]>([
    ['the covering style on the root is dropped', box('<path d="M0 0h24v24H0z" fill="red"/>', ` viewBox="0 0 24 24" style="${COVER}"`), out('<path d="M0 0h24v24H0z" fill="currentColor"/>')],
    ['the covering style on a shape keeps only its colour', box(`<path d="M0 0h24" style="${COVER};fill:#f00"/>`), out('<path d="M0 0h24" style="fill: currentColor"/>')],
    [
      "a fill='x' inside another attribute's value stays inside it or goes",
      box(`<path d="M0 0h24" stroke-dasharray="1 fill='red' style='${COVER}' x='"/>`),
      out('<path d="M0 0h24"/>'),
    ],
    ["a fill='x' inside a fill value does not end it", box(`<path d="M1" fill="a fill='b' style='${COVER}'"/>`), out('<path d="M1" fill="currentColor"/>')],
    ['a quote spelled as a reference is written back as one', box('<path d="M1" fill="red&quot; style=&quot;position:fixed"/>'), out('<path d="M1" fill="currentColor"/>')],
    ['a script spelled with references in geometry is dropped', box('<path d="&#106;avascript:alert(1)"/>'), out('<path/>')],
    ['a geometry value carrying quotes is dropped', box('<rect width="2&quot; style=&quot;position:fixed" height="2"/>'), out('<rect height="2"/>')],
    ['a huge root size becomes a viewBox', box('<rect width="100000" height="100000"/>', ' width="100000" height="100000"'), out('<rect width="100000" height="100000"/>', ' viewBox="0 0 100000 100000"')],
    ['a root sized to the window loses its size', box('<circle cx="12" cy="12" r="10"/>', ' width="100vw" height="100vh" x="0" viewBox="0 0 24 24"'), out('<circle cx="12" cy="12" r="10"/>')],
    ['a nested svg with a size of its own goes with its content', box('<svg width="100vw" height="100vh"><rect width="1" height="1"/></svg><path d="M2"/>'), out('<path d="M2"/>')],
    ['an external paint becomes currentColor', box('<path d="M1" fill="url(https://tracker.example/p#a)" style="stroke:url(https://tracker.example/q)"/>'), out('<path d="M1" fill="currentColor" style="stroke: currentColor"/>')],
    ['an external clip is dropped, a local one stays', box('<path d="M1" clip-path="url(https://x.example/c#a)"/><path d="M2" clip-path="url(#c)"/>'), out('<path d="M1"/><path d="M2" clip-path="url(#c)"/>')],
    ['unknown elements, classes and foreign attributes are left out', box('<metadata>x</metadata><text>hi</text><path class="tq-dialog" data-x="1" inkscape:label="a" d="M1"/>'), out('<path d="M1"/>')],
    ['comments and text between shapes are left out', box('<!-- made by hand --> words <g><path d="M1"/></g>'), out('<g><path d="M1"/></g>')],
    ['names in other cases are written in their own case', '<SVG VIEWBOX="0 0 2 2"><LinearGradient id="g"><STOP offset="0" stop-color="red"/></LinearGradient><RECT WIDTH="2" HEIGHT="2" FILL="url(#g)"/></SVG>', out('<linearGradient id="g"><stop offset="0" stop-color="red"/></linearGradient><rect width="2" height="2" fill="currentColor"/>', ' viewBox="0 0 2 2"')],
    ['unquoted values are quoted', box('<rect width=2 height=2 fill=red />'), out('<rect width="2" height="2" fill="currentColor"/>')],
  ])('%s', (_n, input, expected) => {
    expect(sanitizeSvg(input)).toBe(expected);
  });
});

describe('sanitizeSvg keeps colour words', () => {
  // Attributes keep an exact word; declarations keep a value that begins with one.
  it.each<[string, string, string]>([
    ['fill="none"', '<path d="M1" fill="none"/>', '<path d="M1" fill="none"/>'],
    ['an attribute in other case with spaces', '<path d="M1" fill=" None " stroke="CurrentColor"/>', '<path d="M1" fill="None" stroke="CurrentColor"/>'],
    ['an attribute that only begins with a word', '<path d="M1" fill="none red"/>', '<path d="M1" fill="currentColor"/>'],
    ['declarations that begin with a word', '<path d="M1" style="fill: none !important; stroke:TRANSPARENT"/>', '<path d="M1" style="fill: none !important; stroke: TRANSPARENT"/>'],
    ['currentcolor in a declaration', '<path d="M1" style="fill:currentcolor"/>', '<path d="M1" style="fill: currentcolor"/>'],
    ['declarations that begin with a word or only look like one', '<path d="M1" style="fill: nonexistent; stroke: nonsense"/>', '<path d="M1" style="fill: nonexistent; stroke: currentColor"/>'],
    ['a word followed by a function', '<path d="M1" style="fill: none url(https://x.example/a)"/>', '<path d="M1" style="fill: currentColor"/>'],
    ['a style without colours goes', '<path d="M1" style="opacity:.5"/>', '<path d="M1"/>'],
  ])('%s', (_n, inner, expected) => {
    expect(sanitizeSvg(box(inner))).toBe(out(expected));
  });
});

describe('sanitizeSvg refuses', () => {
  it.each<[string, unknown]>([
    ['a handler', box('<path d="M1" onclick="x()"/>')],
    ['a handler on the root', '<svg onload="alert(1)"></svg>'],
    ['foreignObject', box('<foreignObject><div style="position:fixed">x</div></foreignObject>')],
    ['foreignObject in other case', box('<FOREIGNOBJECT></FOREIGNOBJECT>')],
    ['an external href', box('<path href="https://tracker.example/p"/>')],
    ['an xlink href', box('<path xlink:href="#a"/>')],
    ['an image', box('<image x="0"/>')],
    ['a script spelled with references in a kept colour', box('<path d="M1" style="fill: none &#106;avascript:void"/>')],
    ['a handler spelled with references in a kept colour', box('<path d="M1" style="fill: none&#32;onload=x"/>')],
    ['longer than the limit', '<svg>' + ' '.repeat(SVG_MAX_CHARS) + '</svg>'],
    ['not text', { kind: 'svg' }],
    ['a tag that never closes', box('<path d="M1"')],
    ['an element left open', '<svg><g><path d="M1"/></svg>'],
    ['closing tags out of order', box('<g><mask></g></mask>')],
    ['two roots', '<svg></svg><svg></svg>'],
    ['text after the root', '<svg></svg> x </svg>'],
    ['character data', box('<![CDATA[ x ]]>')],
    ['a processing instruction', box('<?xml-stylesheet href="x"?>')],
    ['a comment that never ends', box('<!-- x')],
    ['an attribute given twice', box('<path d="M1" D="M2"/>')],
    ['attributes without space between them', box('<path d="M1"fill="red"/>')],
    ['markup inside a value', box('<path d="<g>"/>')],
    ['nesting beyond reason', box('<g>'.repeat(40) + '</g>'.repeat(40))],
    ['a root that is not svg', '<svg:x></svg>'],
  ])('%s', (_n, value) => {
    expect(sanitizeSvg(value)).toBeNull();
  });
});

describe('the admitted form', () => {
  const icons = [
    box('<path d="M4 4h16v16H4z" fill="#123" stroke="none" stroke-width="2" stroke-linecap="round"/>'),
    box(`<g style="${COVER};stroke:red" transform="rotate(45 12 12)"><circle cx="12" cy="12" r="4"/></g>`),
    '<svg width="24px" height="24px"><rect width="24" height="24" rx="4"/></svg>',
    '<svg viewBox="0,0,16,16"><polygon points="0,0 16,0 8,16" fill-rule="evenodd"/></svg>',
  ];

  it.each(icons)('is admitted again unchanged: %s', (icon) => {
    const once = sanitizeSvg(icon)!;
    expect(once).not.toBeNull();
    expect(sanitizeSvg(once)).toBe(once);
  });

  it('becomes an image address that decodes back to it', () => {
    const once = sanitizeSvg(icons[0])!;
    const url = svgDataUrl(once);
    expect(url.startsWith('data:image/svg+xml,')).toBe(true);
    expect(url).not.toMatch(/["'\s<>]/);
    expect(decodeURIComponent(url.slice('data:image/svg+xml,'.length))).toBe(once);
  });
});
