import { describe, expect, it } from 'vitest';
import { describeUserAgent } from './user-agent.ts';

describe('describeUserAgent', () => {
  const rows: [string, string | null | undefined, string][] = [
    ['nothing', undefined, 'Unknown device'],
    ['empty', '', 'Unknown device'],
    ['this program', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 Tovrin/1.1.7', 'Tovrin Desktop'],
    ['firefox on linux', 'Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0', 'Firefox on Linux'],
    ['chrome on windows', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/126.0.0.0 Safari/537.36', 'Chrome on Windows'],
    ['mac tested before iphone', 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Version/17.0 Safari/604.1', 'Safari on macOS'],
    ['ipad without mac', 'Mozilla/5.0 (iPad; CPU OS 17_0) Safari/604.1', 'Safari on iOS'],
    ['linux tested before android', 'Mozilla/5.0 (Linux; Android 14) Chrome/126.0 Mobile', 'Chrome on Linux'],
    ['android alone', 'Mozilla/5.0 (Android 14; Mobile) Firefox/128.0', 'Firefox on Android'],
    ['no parentheses', 'curl/8.5.0', 'Browser on Unknown OS'],
    ['unknown system', 'Mozilla/5.0 (PlayStation 5) Opera/99.1', 'Opera on Unknown OS'],
    ['browser name without version', 'Chrome (Windows)', 'Browser on Windows'],
  ];
  it.each(rows)('%s', (_n, ua, label) => {
    expect(describeUserAgent(ua)).toBe(label);
  });
});
