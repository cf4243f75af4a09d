// Adds the brand files to the web build: the favicon, the logo, the web app
// manifest, the icon PNGs and the launch images (scripts/icons.ts draws them
// from the product mark), so they land in dist/web and the program carries
// them. The dev server answers the same paths.
import type { Plugin } from 'vite';
import { webBrandFiles } from './icons.ts';

const TYPES: Record<string, string> = { svg: 'image/svg+xml', png: 'image/png', webmanifest: 'application/manifest+json' };

export default function iconsPlugin(): Plugin {
  let files: Promise<Map<string, string | Uint8Array>> | null = null;
  const brand = () => (files ??= webBrandFiles());
  return {
    name: 'tq-icons',
    async generateBundle() {
      for (const [fileName, source] of await brand()) this.emitFile({ type: 'asset', fileName, source });
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const path = (req.url ?? '').split('?')[0].replace(/^\//, '');
        brand().then(
          (all) => {
            const body = all.get(path);
            if (body === undefined) return next();
            res.setHeader('content-type', TYPES[path.slice(path.lastIndexOf('.') + 1)] ?? 'application/octet-stream');
            res.end(body);
          },
          (err: unknown) => next(err),
        );
      });
    },
  };
}
