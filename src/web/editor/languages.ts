// Which language a file is edited in, and loading it only when first needed:
// each language is its own chunk, and Markdown's fenced code blocks pull
// theirs from CodeMirror's language list on first sight of a block.

import type { LanguageSupport } from '@codemirror/language';

export type LanguageKind = 'html' | 'css' | 'json' | 'markdown' | 'javascript' | 'jsx' | 'typescript' | 'tsx';

const BY_EXTENSION: Record<string, LanguageKind> = {
  html: 'html',
  htm: 'html',
  css: 'css',
  json: 'json',
  md: 'markdown',
  js: 'javascript',
  mjs: 'javascript',
  cjs: 'javascript',
  jsx: 'jsx',
  ts: 'typescript',
  tsx: 'tsx',
};

/** The language of a path by its lower-cased extension; null for anything else. */
export function languageKind(path: string): LanguageKind | null {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  if (dot < 0) return null;
  return BY_EXTENSION[name.slice(dot + 1).toLowerCase()] ?? null;
}

/** The collaborative editor treats only a lower-case ".md" as Markdown. */
export function isMarkdownPath(path: string): boolean {
  return path.endsWith('.md');
}

/** Markdown whose fenced blocks load their language when first met. */
export async function markdownSupport(): Promise<LanguageSupport> {
  const [{ markdown }, { languages }] = await Promise.all([import('@codemirror/lang-markdown'), import('@codemirror/language-data')]);
  return markdown({ codeLanguages: languages });
}

export async function loadLanguage(kind: LanguageKind): Promise<LanguageSupport> {
  switch (kind) {
    case 'html':
      return (await import('@codemirror/lang-html')).html();
    case 'css':
      return (await import('@codemirror/lang-css')).css();
    case 'json':
      return (await import('@codemirror/lang-json')).json();
    case 'markdown':
      return markdownSupport();
    case 'javascript':
    case 'jsx':
    case 'typescript':
    case 'tsx': {
      const { javascript } = await import('@codemirror/lang-javascript');
      return javascript({ jsx: kind === 'jsx' || kind === 'tsx', typescript: kind === 'typescript' || kind === 'tsx' });
    }
  }
}

/** The language support for a path, loaded on demand; null when the path has none. */
export async function languageForPath(path: string): Promise<LanguageSupport | null> {
  const kind = languageKind(path);
  return kind ? loadLanguage(kind) : null;
}
