// The rule a new workspace path must meet. Paths are "/"-separated names
// relative to the workspace; every device writes them into its folder on
// disk, so a path must name a file inside that folder that a disk can hold.
// Paths already stored are never checked again: a file made before this rule
// stays readable, renamable and deletable.

/** The longest name (one segment) common file systems hold, in UTF-8 bytes. */
export const MAX_NAME_BYTES = 255;

// C0 controls, DEL and the C1 controls: written into a folder, a name holding
// one acts on the terminal that lists it (an escape sequence, a line break).
// eslint-disable-next-line no-control-regex -- control characters are what this looks for
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const encoder = new TextEncoder();

/** A path shortened for a message, so a very long one does not flood the page. */
function shown(path: string): string {
  return escapeControls(JSON.stringify(path.length > 80 ? `${path.slice(0, 77)}...` : path));
}

/** DEL and the C1 controls as escapes too (the JSON form escapes only C0). */
function escapeControls(text: string): string {
  // eslint-disable-next-line no-control-regex -- control characters are what this replaces
  return text.replace(/[\u007f-\u009f]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

/** Why `path` cannot be a new workspace path, or null when it can. */
export function workspacePathProblem(path: string): string | null {
  if (path === '') return 'A file name cannot be empty.';
  if (path.startsWith('/')) return `${shown(path)} starts with "/"; paths are relative to the workspace.`;
  if (path.includes('\\')) return `${shown(path)} holds a "\\"; use "/" between folders.`;
  const control = CONTROL.exec(path);
  if (control) {
    const code = control[0].charCodeAt(0).toString(16).toUpperCase().padStart(4, '0');
    return `${shown(path)} holds a control character (U+${code}); a name cannot hold one.`;
  }
  const segments = path.split('/');
  for (const [i, seg] of segments.entries()) {
    if (seg === '') {
      return i === segments.length - 1
        ? `${shown(path)} ends in "/"; a file needs a name after the last "/".`
        : `${shown(path)} holds an empty folder name ("//").`;
    }
    if (seg === '.' || seg === '..') return `${shown(path)} holds "${seg}" as a name, which a workspace path cannot.`;
    const bytes = encoder.encode(seg).length;
    if (bytes > MAX_NAME_BYTES) {
      return `The name ${shown(seg)} is ${bytes} bytes long; a name on disk holds at most ${MAX_NAME_BYTES} bytes.`;
    }
  }
  return null;
}

// A plain field, not a parameter property: the service runs this file with
// Node's type stripping, which takes no parameter properties.
export class InvalidPathError extends Error {
  readonly path: string;
  constructor(path: string, message: string) {
    super(message);
    this.path = path;
    this.name = 'InvalidPathError';
  }
}

/** Throws an `InvalidPathError` with the reason when `path` cannot be a new workspace path. */
export function assertNewWorkspacePath(path: string): void {
  const problem = workspacePathProblem(path);
  if (problem) throw new InvalidPathError(path, problem);
}
