// Adds the prerendered docs site ("/docs/…/index.html"), its site script and
// the agents' guide ("/llms.txt") to the web build, so they land in dist/web
// and the program carries them in its asset table. The pages link the
// client's one style sheet under a second key of the same bytes. The dev
// server answers the same paths.

import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildSync } from 'esbuild';
import { Marked } from 'marked';
import type { Plugin } from 'vite';
import { buildDocs, type DocEntry } from '../src/web/docs/docs-core.ts';
import { staticDocFiles, type SiteAssets } from '../src/web/docs/static-pages.ts';
import { splashImages } from './icons.ts';

const ISLANDS_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'web', 'docs');

/** The client's style sheet as the build names it. */
export const CLIENT_CSS_RE = /^assets\/desktop-([A-Za-z0-9_-]+)\.css$/;

/** The docs pages' key of the client's style sheet: the same hash, another name. */
export function docsStyleSheetName(clientCss: string): string {
  const m = CLIENT_CSS_RE.exec(clientCss);
  if (!m) throw new Error(`docs: the client's style sheet is not named assets/desktop-<hash>.css (got "${clientCss}")`);
  return `assets/docs-${m[1]}.css`;
}

export function readDocSources(dir: string): Record<string, string> {
  const sources: Record<string, string> = {};
  for (const name of readdirSync(dir).sort()) {
    if (name.endsWith('.md')) sources[name] = readFileSync(join(dir, name), 'utf8');
  }
  return sources;
}

/** The site script: one classic script, so that it can run in the head before the first paint. */
export function buildSiteScript(): string {
  const out = buildSync({
    stdin: { contents: "import { startSite } from './islands.ts';\nstartSite();\n", resolveDir: ISLANDS_DIR, loader: 'ts' },
    bundle: true,
    format: 'iife',
    minify: true,
    target: 'es2020',
    write: false,
  });
  return out.outputFiles[0].text;
}

export function siteSplash(): SiteAssets['splash'] {
  return splashImages().map((i) => ({ href: `/${i.file}`, media: i.media }));
}

export function buildDocFiles(dir: string, site: SiteAssets): Map<string, string> {
  const marked = new Marked();
  const docs: DocEntry[] = buildDocs(readDocSources(dir), (md) => marked.parse(md, { async: false }) as string);
  return staticDocFiles(docs, site);
}

/** The build-output file name that serves a request path, as the program's asset lookup resolves it. */
function devFileFor(files: Map<string, string>, urlPath: string): string | null {
  const p = urlPath.replace(/^\//, '').replace(/\/$/, '');
  for (const candidate of [p, `${p}.html`, `${p}/index.html`]) if (files.has(candidate)) return candidate;
  return null;
}

// The dev server has no built style sheet: its pages link the sources, which
// it serves as CSS, and a fixed path for the site script.
const DEV_SITE_SCRIPT = '/@tq/docs-islands.js';
export const devSite = (): SiteAssets => ({
  styleSheets: ['/src/web/theme/tokens.css', '/src/web/docs/docs.css'],
  siteScript: DEV_SITE_SCRIPT,
  splash: siteSplash(),
});

type Bundle = Record<string, { type: string; fileName: string; source?: string | Uint8Array }>;

export default function docsPlugin(options: { dir?: string } = {}): Plugin {
  let root = process.cwd();
  const dir = () => options.dir ?? join(root, 'content', 'docs');
  return {
    name: 'tq-docs',
    configResolved(config) {
      root = config.root;
    },
    buildStart() {
      for (const name of Object.keys(readDocSources(dir()))) this.addWatchFile(join(dir(), name));
    },
    // After the client's style sheet is in the bundle.
    generateBundle: {
      order: 'post',
      handler(_options, bundle) {
        const css = Object.values(bundle as unknown as Bundle).filter((f) => f.type === 'asset' && CLIENT_CSS_RE.test(f.fileName));
        if (css.length !== 1) {
          throw new Error(`docs: expected the client's one style sheet assets/desktop-<hash>.css, found ${css.length}`);
        }
        const sheet = docsStyleSheetName(css[0].fileName);
        this.emitFile({ type: 'asset', fileName: sheet, source: css[0].source ?? '' });
        const script = this.emitFile({ type: 'asset', name: 'islands.js', source: buildSiteScript() });
        const site: SiteAssets = { styleSheets: [`/${sheet}`], siteScript: `/${this.getFileName(script)}`, splash: siteSplash() };
        for (const [fileName, source] of buildDocFiles(dir(), site)) {
          this.emitFile({ type: 'asset', fileName, source });
        }
      },
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const path = (req.url ?? '').split('?')[0];
        if (path === DEV_SITE_SCRIPT) {
          res.setHeader('Content-Type', 'text/javascript; charset=utf-8');
          return res.end(buildSiteScript());
        }
        if (path !== '/llms.txt' && !path.startsWith('/docs')) return next();
        const files = buildDocFiles(dir(), devSite());
        let file: string | null = null;
        try {
          file = devFileFor(files, decodeURIComponent(path));
        } catch {
          return next();
        }
        if (!file) return next();
        res.setHeader('Content-Type', file.endsWith('.txt') ? 'text/plain; charset=utf-8' : 'text/html; charset=utf-8');
        res.end(files.get(file));
      });
    },
  };
}
