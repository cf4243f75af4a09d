// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { SVG_MAX_CHARS, sanitizeSvg } from './sanitize-svg';

const wrap = (inner: string, attrs = ' viewBox="0 0 24 24"') => `<svg${attrs}>${inner}</svg>`;

describe('sanitizeSvg refuses', () => {
  it.each<[string, unknown]>([
    ['a non-text value', 42],
    ['null', null],
    ['empty text', '   '],
    ['text that is not an svg', '<div>hi</div>'],
    ['an svg prefix without a space or ">"', '<svgx></svg>'],
    ['a missing closing tag', '<svg viewBox="0 0 1 1"><path d="M0"/>'],
    ['trailing content after </svg>', wrap('<path d="M0"/>') + '<script>x</script>'],
    ['a script element', wrap('<script>alert(1)</script>')],
    ['a script element in upper case', wrap('<SCRIPT>alert(1)</SCRIPT>')],
    ['foreignObject with html', wrap('<foreignObject><iframe src="https://x"></iframe></foreignObject>')],
    ['an iframe', wrap('<iframe src="x"></iframe>')],
    ['an external image', wrap('<image href="https://tracker.example/p.png"/>')],
    ['a use reference', wrap('<use href="#a"/>')],
    ['a style element', wrap('<style>path{fill:url(https://x)}</style>')],
    ['a link element with attributes', wrap('<a href="https://x"><path d="M0"/></a>')],
    ['a bare link element', wrap('<a><path d="M0"/></a>')],
    ['a set animation', wrap('<set attributeName="x" to="1"/>')],
    ['animate that rewrites an attribute', wrap('<animate attributeName="href" values="javascript:alert(1)"/>')],
    ['animateTransform', wrap('<animateTransform attributeName="transform"/>')],
    ['a script URL anywhere', wrap('<path d="M0" data-x="JavaScript:alert(1)"/>')],
    ['a doctype', '<svg><!DOCTYPE x></svg>'],
    ['an entity declaration', '<svg><!ENTITY x "y"></svg>'],
    ['xlink:href', wrap('<path xlink:href="#x"/>')],
    ['an onload handler on the root', '<svg onload="alert(1)"><path d="M0"/></svg>'],
    ['an event handler with spaces', wrap('<path d="M0" onclick = "x()"/>')],
    ['an event handler after a newline', wrap('<path d="M0"\nonmouseover="x()"/>')],
    ['a plain href attribute', wrap('<path href="#x"/>')],
    ['one character too long', '<svg>' + ' '.repeat(SVG_MAX_CHARS - 11 + 1) + '</svg>'],
  ])('%s', (_n, value) => {
    expect(sanitizeSvg(value)).toBeNull();
  });
});

describe('sanitizeSvg admits', () => {
  it('an icon of exactly 16,384 characters', () => {
    const padding = ' '.repeat(SVG_MAX_CHARS - '<svg></svg>'.length);
    const text = '<svg>' + padding + '</svg>';
    expect(text.length).toBe(SVG_MAX_CHARS);
    expect(sanitizeSvg(text)).not.toBeNull();
  });

  it.each<[string, string, string[], string[]]>([
    ['a fill colour becomes currentColor', wrap('<path d="M0 0h24" fill="#ff0000"/>'), ['fill="currentColor"'], ['#ff0000']],
    ['fill none stays', wrap('<path d="M0" fill="none" stroke="red"/>'), ['fill="none"', 'stroke="currentColor"'], ['red']],
    ['single-quoted values', "<svg viewBox='0 0 1 1'><path d='M0' stroke='#123456'/></svg>", ['currentColor'], ['#123456']],
    ['transparent stays', wrap('<path d="M0" fill="transparent"/>'), ['fill="transparent"'], []],
    // A style keeps its colours only; anything else in it (here the opacity) is left out.
    ['colours inside a style attribute', wrap('<path d="M0" style="fill: #abcdef; stroke:blue; opacity: .5"/>'), ['fill: currentColor', 'stroke: currentColor'], ['#abcdef', 'blue', 'opacity']],
    ['stroke-width is not a colour', wrap('<path d="M0" stroke-width="2"/>'), ['stroke-width="2"'], []],
    ['leading white space trimmed', '  \n' + wrap('<circle cx="1" cy="1" r="1"/>') + '\n ', ['<circle'], []],
  ])('%s', (_n, input, has, hasNot) => {
    const out = sanitizeSvg(input);
    expect(out).not.toBeNull();
    for (const h of has) expect(out).toContain(h);
    for (const h of hasNot) expect(out).not.toContain(h);
    expect(out!.startsWith('<svg')).toBe(true);
  });

  it('what the fragment checks do not name is left out', () => {
    // A filter primitive that fetches nothing survives; an unknown element does not.
    const out = sanitizeSvg(wrap('<feImage/><blink>x</blink><path d="M1"/>'));
    expect(out).not.toBeNull();
    expect(out).not.toContain('blink');
    expect(out).toContain('<path');
  });
});
