import { encodePath } from '../../shared/format.ts';

/** The route of a file: every segment URL-encoded, so "#", "?" and "%" in names survive. */
export function fileRoute(routePrefix: string, path: string): string {
  return `${routePrefix}/f/${encodePath(path)}`;
}
