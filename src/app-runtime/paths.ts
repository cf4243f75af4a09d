// App paths and workspace paths. An app names its files relative to its data
// folder; the workspace names them from its root. A path that already carries
// an app's data folder, or a leading "/" or "./", names the same file.

const APP_DATA_FOLDER = /^_tqApps\/[^/]+\/data\//;
const LEADING_SLASHES = /^\.?\/+/;

/** The workspace path of an app path (unchanged without a data folder). */
export function toDataPath(path: string, dataPrefix: string | null): string {
  if (typeof path !== 'string') throw new TypeError('[tq] a file path must be a string');
  if (!dataPrefix) return path;
  return dataPrefix + path.replace(APP_DATA_FOLDER, '').replace(LEADING_SLASHES, '');
}

/** The app path of a workspace path: without the data folder in front when it has it. */
export function fromDataPath(path: string, dataPrefix: string | null): string {
  return dataPrefix && path.startsWith(dataPrefix) ? path.slice(dataPrefix.length) : path;
}
