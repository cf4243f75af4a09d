// Names that look like the program's reserved folders ("_tq", "_tqApps")
// without being them. Such a file is hidden from nobody and protected by
// nothing, yet a person reading a listing takes it for the program's own:
// "_TQAPPS/notes/installed.json", " _tqApps/…", "_tqApps∕notes" with a
// division slash. Apps may not make or open them; the genuine folders are
// guarded by the scope rules instead.

// Characters that draw as a slash or a low line, folded to the one they copy.
const SLASHES = /[\u2215\u2044\u29f8\u2571\u27cb\u3033\uff0f\u1735\u2e4a\u29f6\u2cc0\u2f03\u30ce\u4e3f]/gu;
const LOW_LINES = /[\uff3f\u2017\u203f\u2040\u2054\ufe4d\ufe4e\ufe4f\u02cd]/gu;
// Combining marks drawn over or under a letter as a slash or a low line.
const COMBINING_SLASH = /\u0338/gu;
const COMBINING_LOW_LINE = /\u0332/gu;
// Letters of other scripts that draw as the Latin ones of "tq" and "apps".
const LETTERS: Record<string, string> = {
  '\u0442': 't', // Cyrillic te (small capital look)
  '\u03c4': 't', // Greek tau
  '\u051b': 'q', // Cyrillic qa
  '\u0430': 'a', // Cyrillic a
  '\u0251': 'a', // Latin alpha
  '\u03b1': 'a', // Greek alpha
  '\u0440': 'p', // Cyrillic er
  '\u03c1': 'p', // Greek rho
  '\u0455': 's', // Cyrillic dze
};
const LETTER_RE = new RegExp(`[${Object.keys(LETTERS).join('')}]`, 'gu');
// White space, invisible format characters and bidirectional controls: a
// name that differs only in these looks the same.
const INVISIBLE = /[\s\p{Default_Ignorable_Code_Point}\p{Bidi_Control}]/gu;

/** The text a path draws as, near enough to compare with the reserved names. */
function skeleton(path: string): string {
  return path
    .normalize('NFKC')
    .replace(INVISIBLE, '')
    .replace(COMBINING_SLASH, '/')
    .replace(COMBINING_LOW_LINE, '_')
    .replace(SLASHES, '/')
    .replace(LOW_LINES, '_')
    .toLowerCase()
    .replace(LETTER_RE, (c) => LETTERS[c] ?? c);
}

const RESERVED = ['_tq', '_tqapps'];

/** True when `path` reads as one under "_tq" or "_tqApps" but is not the genuine folder. */
export function isReservedLookAlike(path: string): boolean {
  const first = skeleton(path).split('/')[0];
  if (!RESERVED.includes(first)) return false;
  const genuine = path.split('/')[0];
  return genuine !== '_tq' && genuine !== '_tqApps';
}
