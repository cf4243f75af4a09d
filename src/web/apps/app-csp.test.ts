import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { appCsp, appCspDirectives } from './app-csp.ts';

// The scheme handler's fixed policy, shared with the host's own test of its copy.
const FIXED_POLICY = readFileSync(new URL('../../../tests/fixtures/app-default-csp.txt', import.meta.url), 'utf8');

describe('appCsp', () => {
  it('with no hosts equals the fixed policy byte for byte', () => {
    expect(appCsp([])).toBe(FIXED_POLICY);
  });

  it('adds the hosts to the fetch, image, font and media sources only', () => {
    const d = appCspDirectives(['https://api.example.com', 'wss://rt.example.com:8443']);
    const h = ' https://api.example.com wss://rt.example.com:8443';
    expect(d).toEqual([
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
    ]);
  });

  it.each([
    ['a semicolon', "https://a.com; script-src *"],
    ['a comma', 'https://a.com,https://b.com'],
    ['a quote', "https://a.com 'unsafe-eval'"],
    ['a line break', 'https://a.com\r\nX-Evil: 1'],
    ['a path', 'https://a.com/x'],
  ])('drops a host holding %s', (_n, host) => {
    expect(appCsp([host])).toBe(FIXED_POLICY);
  });
});
