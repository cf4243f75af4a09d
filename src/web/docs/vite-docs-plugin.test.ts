import { describe, expect, it } from 'vitest';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import docsPlugin, { buildDocFiles, devSite } from '../../../scripts/vite-docs-plugin.ts';

function fixture(): string {
  const dir = mkdtempSync(join(tmpdir(), 'docs-fixture-'));
  writeFileSync(join(dir, 'intro.md'), '---\ntitle: Intro\nslug: intro\norder: 1\ngroup: G\n---\n## Intro\n\nHello [apps](/docs/apps).');
  writeFileSync(join(dir, 'apps.md'), '---\ntitle: Apps\nslug: apps\norder: 2\ngroup: G\nllms: true\n---\n## Apps\n\nApp text.');
  writeFileSync(join(dir, 'notes.txt'), 'not a doc');
  return dir;
}

describe('docs build plugin', () => {
  function generate(dir: string, bundle: Record<string, unknown>) {
    const emitted: Array<{ fileName?: string; name?: string; source: string | Uint8Array }> = [];
    const plugin = docsPlugin({ dir }) as any;
    plugin.generateBundle.handler.call(
      {
        emitFile: (f: any) => emitted.push(f) - 1,
        getFileName: (ref: number) => `assets/${emitted[ref].name!.replace('.js', '')}-H4sh.js`,
      },
      {},
      bundle,
    );
    return emitted;
  }
  const clientCss = { 'assets/desktop-Ab_9-x.css': { type: 'asset', fileName: 'assets/desktop-Ab_9-x.css', source: ':root{--tq-bg:#fff}' } };

  it('emits the pages, the guide, the site script and the client style sheet under the docs key', () => {
    expect(generate(fixture(), clientCss).map((f) => f.fileName ?? `(name) ${f.name}`).sort()).toEqual([
      '(name) islands.js',
      'assets/docs-Ab_9-x.css',
      'docs/apps/index.html',
      'docs/index.html',
      'docs/intro/index.html',
      'llms.txt',
    ]);
    const emitted = generate(fixture(), clientCss);
    expect(emitted.find((f) => f.fileName === 'llms.txt')!.source).toContain('## Apps\n\nApp text.');
    expect(emitted.find((f) => f.fileName === 'assets/docs-Ab_9-x.css')!.source).toBe(':root{--tq-bg:#fff}');
    const page = emitted.find((f) => f.fileName === 'docs/apps/index.html')!.source as string;
    expect(page).toContain('<link rel="stylesheet" href="/assets/docs-Ab_9-x.css">');
    expect(page).toContain('<script src="/assets/islands-H4sh.js"></script>');
    const script = emitted.find((f) => f.name === 'islands.js')!.source as string;
    // A classic script: it runs in the head, and a module would wait for the document.
    expect(script).not.toMatch(/^\s*(import|export)\b/m);
    expect(script).toContain('tq-mode');
  });

  it.each([
    ['no style sheet', {}],
    ['two style sheets', { ...clientCss, 'assets/desktop-Zz.css': { type: 'asset', fileName: 'assets/desktop-Zz.css', source: '' } }],
  ])('refuses a bundle with %s: the pages would link a sheet that is not there', (_what, bundle) => {
    expect(() => generate(fixture(), bundle)).toThrow(/style sheet/);
  });

  type Answer = { status: 'next' } | { status: 'served'; type: string; body: string };
  function devRequest(dir: string, url: string): Answer {
    let middleware: any;
    (docsPlugin({ dir }) as any).configureServer({ middlewares: { use: (fn: any) => (middleware = fn) } });
    let answer: Answer = { status: 'next' };
    const headers: Record<string, string> = {};
    middleware(
      { url },
      { setHeader: (k: string, v: string) => (headers[k] = v), end: (body: string) => (answer = { status: 'served', type: headers['Content-Type'], body }) },
      () => (answer = { status: 'next' }),
    );
    return answer;
  }

  const cases: Array<[string, string | null]> = [
    ['/docs/apps', 'docs/apps/index.html'],
    ['/docs/apps/', 'docs/apps/index.html'],
    ['/docs/', 'docs/index.html'],
    ['/docs', 'docs/index.html'],
    ['/llms.txt', 'llms.txt'],
    ['/docs/missing', null],
    ['/docs/%E0%A4%A', null],
    ['/w/abc', null],
  ];
  it.each(cases)('dev server %s', (url, file) => {
    const dir = fixture();
    const answer = devRequest(dir, url);
    if (file === null) return expect(answer.status).toBe('next');
    expect(answer.status).toBe('served');
    if (answer.status === 'served') expect(answer.body).toBe(buildDocFiles(dir, devSite()).get(file));
  });
});
