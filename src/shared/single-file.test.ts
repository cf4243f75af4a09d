import { describe, expect, it } from 'vitest';
import { JSDOM } from 'jsdom';
import {
  addReadmeFromIndex,
  appTemplateHtml,
  decodeUtf8,
  encodeUtf8,
  isEditableFile,
  isTextAppFile,
  parseSingleFileManifest,
  readInlineReadme,
  readManifestFromFiles,
  setInlineManifest,
  sortAppFiles,
} from './single-file.ts';

const page = (manifest: string, tag = '<script type="application/tq+json">') =>
  `<!doctype html><html><head>${tag}${manifest}</script></head><body></body></html>`;

const NO_MANIFEST = 'No <script type="application/tq+json"> manifest found in the HTML head.';
const BAD_JSON = 'The application/tq+json manifest is not valid JSON.';
const BAD_NAME = 'Manifest "name" must be lowercase alphanumeric with hyphens.';
const BAD_VERSION = 'Manifest "version" must be valid semver (e.g. 1.0.0).';

describe('parseSingleFileManifest', () => {
  const cases: { name: string; html: string; requireVersion?: boolean; error?: string; manifest?: object }[] = [
    { name: 'no element', html: '<html><head><script>var a</script></head></html>', error: NO_MANIFEST },
    { name: 'another script type', html: page('{}', '<script type="application/json">'), error: NO_MANIFEST },
    { name: 'not JSON', html: page('{name: "x"}'), error: BAD_JSON },
    { name: 'JSON null', html: page('null'), error: BAD_NAME },
    { name: 'a number', html: page('3'), error: BAD_NAME },
    { name: 'a list', html: page('["a"]'), error: BAD_NAME },
    { name: 'upper-case name', html: page('{"name":"Notes","version":"1.0.0"}'), error: BAD_NAME },
    { name: 'a dot in the name', html: page('{"name":"team.notes","version":"1.0.0"}'), error: BAD_NAME },
    { name: 'missing version', html: page('{"name":"notes"}'), error: BAD_VERSION },
    { name: 'two-part version', html: page('{"name":"notes","version":"1.0"}'), error: BAD_VERSION },
    { name: 'optional version absent', html: page('{"name":"notes"}'), requireVersion: false, manifest: { name: 'notes' } },
    { name: 'optional version empty', html: page('{"name":"notes","version":""}'), requireVersion: false, manifest: { name: 'notes', version: '' } },
    { name: 'optional version still checked', html: page('{"name":"notes","version":"1.0"}'), requireVersion: false, error: BAD_VERSION },
    {
      name: 'single quotes and upper case',
      html: page('{"name":"notes","version":"1.0.0"}', "<SCRIPT id='m' TYPE='application/tq+json'>"),
      manifest: { name: 'notes', version: '1.0.0' },
    },
    {
      name: 'in the body, with white space and extra fields',
      html: '<html><body><script type="application/tq+json">\n  {"name":"a-1","version":"2.0.0-rc.1","hosts":["x"]}\n</script></body></html>',
      manifest: { name: 'a-1', version: '2.0.0-rc.1', hosts: ['x'] },
    },
  ];
  it.each(cases)('$name', ({ html, requireVersion, error, manifest }) => {
    const result = parseSingleFileManifest(html, requireVersion === undefined ? {} : { requireVersion });
    expect(result).toEqual(error ? { ok: false, error } : { ok: true, manifest });
  });
});

describe('setInlineManifest', () => {
  it('rewrites only the first element, keeping its opening tag and the rest of the page', () => {
    const html = `<head><script data-x="1" type='application/tq+json'>{"name":"a"}</script><script type="application/tq+json">{"name":"b"}</script></head>`;
    const out = setInlineManifest(html, { name: 'c', version: '1.0.0' });
    expect(out).toBe(
      `<head><script data-x="1" type='application/tq+json'>\n{\n  "name": "c",\n  "version": "1.0.0"\n}\n</script><script type="application/tq+json">{"name":"b"}</script></head>`,
    );
  });
  it('leaves a page without an inline manifest untouched', () => {
    expect(setInlineManifest('<p>hi</p>', { name: 'x' })).toBe('<p>hi</p>');
  });
});

describe('readManifestFromFiles', () => {
  const inline = encodeUtf8(page('{"name":"inline","version":"1.0.0"}'));
  const cases: { name: string; files: Record<string, Uint8Array>; expected: object | null }[] = [
    { name: 'tq.json with any text name, no version check', files: { 'tq.json': encodeUtf8('{"name":"Team.Notes"}') }, expected: { name: 'Team.Notes' } },
    { name: 'tq.json that is not JSON falls back to index.html', files: { 'tq.json': encodeUtf8('{'), 'index.html': inline }, expected: { name: 'inline', version: '1.0.0' } },
    { name: 'tq.json without a text name falls back', files: { 'tq.json': encodeUtf8('{"name":3}'), 'index.html': inline }, expected: { name: 'inline', version: '1.0.0' } },
    { name: 'inline manifest needs a version', files: { 'index.html': encodeUtf8(page('{"name":"x"}')) }, expected: null },
    { name: 'nothing usable', files: { 'app.js': encodeUtf8('') }, expected: null },
  ];
  it.each(cases)('$name', ({ files, expected }) => {
    expect(readManifestFromFiles(files)).toEqual(expected);
  });
});

describe('inline README', () => {
  const withReadme = (attrs: string, body: string) => `<html><script ${attrs}>${body}</script></html>`;
  it.each([
    ['double quotes', withReadme('type="text/markdown" id="tq-readme"', '\n# Hi\n'), '# Hi'],
    ['single quotes, upper case', withReadme("ID='tq-readme'", 'text'), 'text'],
    ['empty content counts as none', withReadme('id="tq-readme"', '  \n '), null],
    ['data-id is not id', withReadme('data-id="tq-readme"', 'text'), null],
  ])('%s', (_name, html, expected) => {
    expect(readInlineReadme(html)).toBe(expected);
  });

  it('adds README.md from index.html, but a README already present wins', () => {
    const index = encodeUtf8('<script id="tq-readme" type="text/markdown"># From page</script>');
    const added = addReadmeFromIndex({ 'index.html': index });
    expect(decodeUtf8(added['README.md'])).toBe('# From page');
    const kept = addReadmeFromIndex({ 'index.html': index, 'README.md': encodeUtf8('mine') });
    expect(decodeUtf8(kept['README.md'])).toBe('mine');
  });
});

describe('appTemplateHtml', () => {
  it('is a page whose inline manifest reads back as the new app, with the display name as typed', () => {
    const files = appTemplateHtml('Tea & Co', 'tea-co');
    expect(Object.keys(files)).toEqual(['index.html']);
    const html = decodeUtf8(files['index.html']);
    expect(html.startsWith('<!doctype html>\n<html lang="en">\n')).toBe(true);
    expect(html.endsWith('</html>\n')).toBe(true);
    expect(html).toContain('<title>Tea &amp; Co</title>');
    expect(html).toContain('<h1>Tea &amp; Co</h1>');
    expect(html).toContain('    {\n          "name": "tea-co",\n');
    expect(html).toContain('await window.tq.ready');
    expect(parseSingleFileManifest(html)).toEqual({ ok: true, manifest: { name: 'tea-co', version: '0.1.0', displayName: 'Tea & Co' } });
  });
});

// Names a person may type that are markup or close the manifest's element.
const HOSTILE_NAMES = [
  'Notes </script><script>alert(1)</script>',
  '<b>Bold</b> & "quoted" \'single\'',
  'A <!-- comment <script> opener',
  '</SCRIPT > upper case',
  'Plain name',
];

/** What a browser makes of the page: title, heading, the manifest's text, and the scripts it would run. */
function parsedPage(html: string) {
  const doc = new JSDOM(html).window.document;
  const scripts = [...doc.querySelectorAll('script')];
  return {
    title: doc.title,
    h1: doc.querySelector('h1')?.textContent ?? null,
    manifest: JSON.parse(scripts.find((s) => s.type === 'application/tq+json')?.textContent ?? 'null'),
    types: scripts.map((s) => s.type),
  };
}

describe('names that are markup keep the page whole', () => {
  it.each(HOSTILE_NAMES)('the starter page for %j', (typed) => {
    const html = decodeUtf8(appTemplateHtml(typed, 'app')['index.html']);
    expect(parsedPage(html)).toEqual({
      title: typed,
      h1: typed,
      manifest: { name: 'app', version: '0.1.0', displayName: typed },
      types: ['application/tq+json', 'module'],
    });
    expect(parseSingleFileManifest(html)).toEqual({ ok: true, manifest: { name: 'app', version: '0.1.0', displayName: typed } });
  });
  it.each(HOSTILE_NAMES)('a rewritten inline manifest for %j', (typed) => {
    const before = '<html><head><title>x</title><script type="application/tq+json">{"name":"a","version":"1.0.0"}</script></head><body><h1>x</h1><script type="module">run()</script></body></html>';
    const html = setInlineManifest(before, { name: 'a', version: '1.0.1', displayName: typed });
    expect(parsedPage(html)).toEqual({ title: 'x', h1: 'x', manifest: { name: 'a', version: '1.0.1', displayName: typed }, types: ['application/tq+json', 'module'] });
    expect(parseSingleFileManifest(html)).toEqual({ ok: true, manifest: { name: 'a', version: '1.0.1', displayName: typed } });
  });
});

describe('app file order and kinds', () => {
  it('ranks the manifest, READMEs and the page first, then top-level before nested', () => {
    expect(sortAppFiles(['lib/b.js', 'z.js', 'index.html', 'README.md', 'tq.json', 'a.js', 'tq-readme.md'])).toEqual([
      'tq.json',
      'README.md',
      'tq-readme.md',
      'index.html',
      'a.js',
      'z.js',
      'lib/b.js',
    ]);
  });
  it.each([
    ['index.HTML', true, true],
    ['data.jsonl', true, false],
    ['main.tsx', false, true],
    ['md', true, true],
    ['logo.png', false, false],
  ])('%s: text %s, editable %s', (path, text, editable) => {
    expect(isTextAppFile(path)).toBe(text);
    expect(isEditableFile(path)).toBe(editable);
  });
  it('decodes UTF-8 without the byte order mark and replaces invalid bytes', () => {
    expect(decodeUtf8(new Uint8Array([0xef, 0xbb, 0xbf, 0x68, 0xff]))).toBe('h\ufffd');
  });
});
