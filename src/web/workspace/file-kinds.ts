// Which panes a workspace path belongs to: formats the media viewer shows
// rather than the editor, and app files nobody edits by hand.

export const BINARY_FORMAT_EXTENSIONS: ReadonlySet<string> = new Set([
  'png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'ico', 'bmp', 'pdf', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'zip', 'tar',
  'gz', 'rar', '7z', 'mp3', 'wav', 'ogg', 'flac', 'aac', 'mp4', 'mov', 'avi', 'mkv', 'webm', 'woff', 'woff2', 'ttf', 'otf', 'eot',
]);

export function isBinaryFormatPath(path: string): boolean {
  const dot = path.lastIndexOf('.');
  if (dot === -1) return false;
  return BINARY_FORMAT_EXTENSIONS.has(path.slice(dot + 1).toLowerCase());
}

const READ_ONLY_APP_PATH = /^_tqApps\/[^/]+\/(installed\.json$|code\/)/;

/** Install records and published app code change only through the app workflows. */
export function isReadOnlyAppPath(path: string): boolean {
  return READ_ONLY_APP_PATH.test(path);
}
