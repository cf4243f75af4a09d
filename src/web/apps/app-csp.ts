// The content security policy an app frame is served with. Declared hosts
// (already canonical origins) widen only the fetch, image, font and media
// sources; everything else stays on the app's own origin. With no hosts the
// text equals the fixed policy the scheme handler uses for apps registered
// without one, byte for byte.

import { isValidAppHost } from '../../shared/app-scope.ts';

export function appCspDirectives(hosts: readonly string[]): string[] {
  // A host that is not a canonical origin could end a directive early or add
  // a source of its own: such entries never reach the policy.
  const kept = hosts.filter((h) => isValidAppHost(h));
  const h = kept.length ? ' ' + kept.join(' ') : '';
  return [
    "default-src 'self'",
    "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'",
    "connect-src 'self'" + h,
    "webrtc 'block'",
    "img-src 'self' data: blob:" + h,
    "style-src 'self' 'unsafe-inline'",
    "font-src 'self' data:" + h,
    "media-src 'self' data: blob:" + h,
    "object-src 'none'",
    "form-action 'none'",
    "base-uri 'none'",
  ];
}

export function appCsp(hosts: readonly string[]): string {
  return appCspDirectives(hosts).join('; ');
}
