// Small text helpers shared by the web client, the tools and the service's tests.

const UNITS = ['B', 'KB', 'MB', 'GB'] as const;

/** "0 B" for 0; otherwise the count in B, KB, MB or GB (GB is the largest unit). */
export function formatBytes(count: number): string {
  if (!count) return '0 B';
  const index = Math.min(3, Math.max(0, Math.floor(Math.log(count) / Math.log(1024))));
  const value = count / Math.pow(1024, index);
  return `${index === 0 ? value.toFixed(0) : value.toFixed(1)} ${UNITS[index]}`;
}

export function plural(count: number, word: string, pluralWord: string = word + 's'): string {
  return `${count} ${count === 1 ? word : pluralWord}`;
}

const encoder = new TextEncoder();

/** UTF-8 length of a text in bytes. */
export function byteLength(text: string): number {
  // The native encoder is several times faster on large texts; short ones are
  // counted without allocating. Lone surrogates count as U+FFFD (3 bytes),
  // exactly as the encoder writes them.
  if (text.length > 4096) return encoder.encode(text).length;
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        n += 4;
        i++;
      } else n += 3;
    } else n += 3;
  }
  return n;
}

/** The plain encoder, for callers that need the bytes themselves. */
export function utf8(text: string): Uint8Array {
  return encoder.encode(text);
}

/**
 * Each "/"-separated segment URL-encoded as one component, joined with "/"
 * again: file paths and ids keep their structure inside REST paths while
 * "#", "?" and spaces cannot change what the path means.
 */
export function encodePath(path: string): string {
  return path.split('/').map(encodeURIComponent).join('/');
}
