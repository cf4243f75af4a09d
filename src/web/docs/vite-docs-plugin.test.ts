import { describe, expect, it } from 'vitest';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import docsPlugin, { buildDocFiles } from '../../../scripts/vite-docs-plugin.ts';

function fixture(): string {
  const dir = mkdtempSync(join(tmpdir(), 'docs-fixture-'));
  writeFileSync(join(dir, 'intro.md'), '---\ntitle: Intro\nslug: intro\norder: 1\ngroup: G\n---\n## Intro\n\nHello [apps](/docs/apps).');
  writeFileSync(join(dir, 'apps.md'), '---\ntitle: Apps\nslug: apps\norder: 2\ngroup: G\nllms: true\n---\n## Apps\n\nApp text.');
  writeFileSync(join(dir, 'notes.txt'), 'not a doc');
  return dir;
}

describe('docs build plugin', () => {
  it('emits the pages and the guide into the bundle', () => {
    const dir = fixture();
    const emitted: Array<{ fileName: string; source: string }> = [];
    const plugin = docsPlugin({ dir }) as any;
    plugin.generateBundle.call({ emitFile: (f: any) => emitted.push(f) });
    expect(emitted.map((f) => f.fileName).sort()).toEqual(['docs/apps/index.html', 'docs/index.html', 'docs/intro/index.html', 'llms.txt']);
    expect(emitted.find((f) => f.fileName === 'llms.txt')!.source).toContain('## Apps\n\nApp text.');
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
    if (answer.status === 'served') expect(answer.body).toBe(buildDocFiles(dir).get(file));
  });
});
