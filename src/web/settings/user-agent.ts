// A short device label for a session row, from the user agent the service
// recorded when the session was made.

/** The mark this program's own webview carries in its user agent. */
export const DESKTOP_UA_TOKEN = /\bTovrin\b/;

const BROWSERS = ['Chrome', 'Firefox', 'Safari', 'Edge', 'Opera'] as const;
const BROWSER_RE = new RegExp('(' + BROWSERS.join('|') + ')/[\\d.]+');

export function describeUserAgent(ua: string | null | undefined): string {
  if (!ua) return 'Unknown device';
  if (DESKTOP_UA_TOKEN.test(ua)) return 'Tovrin Desktop';
  const browser = BROWSER_RE.exec(ua)?.[1] ?? 'Browser';
  const inner = /\(([^)]*)\)/.exec(ua)?.[1];
  let system = 'Unknown OS';
  if (inner !== undefined) {
    if (inner.includes('Mac')) system = 'macOS';
    else if (inner.includes('Windows')) system = 'Windows';
    else if (inner.includes('Linux')) system = 'Linux';
    else if (inner.includes('iPhone') || inner.includes('iPad')) system = 'iOS';
    else if (inner.includes('Android')) system = 'Android';
  }
  return browser + ' on ' + system;
}
