// The content security policy a gallery version runs under in its live
// frame: the app policy of the host's app scheme, widened by the version's
// declared hosts for fetches, images, fonts and media only.
import { isValidAppHost } from "../../../src/shared/app-scope.ts";

function directives(hosts: readonly string[]): string[] {
  // Only canonical origins: anything else could end a directive or add a source.
  const kept = hosts.filter((h) => isValidAppHost(h));
  const h = kept.length ? " " + kept.join(" ") : "";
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
  return directives(hosts).join("; ");
}

export const DEFAULT_APP_CSP = appCsp([]);
