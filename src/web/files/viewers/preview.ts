// What a viewer can show of a file, by its extension.

import { fileExtension } from '../tree.ts';

export type PreviewKind = 'image' | 'video' | 'audio' | 'pdf' | 'none';

const KINDS = new Map<string, PreviewKind>([
  ...['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'ico', 'bmp'].map((e): [string, PreviewKind] => [e, 'image']),
  ...['mp4', 'mov', 'avi', 'mkv', 'webm'].map((e): [string, PreviewKind] => [e, 'video']),
  ...['mp3', 'wav', 'ogg', 'flac', 'aac'].map((e): [string, PreviewKind] => [e, 'audio']),
  ['pdf', 'pdf'],
]);

export function previewKind(path: string): PreviewKind {
  return KINDS.get(fileExtension(path)) ?? 'none';
}

export const PREVIEW_MIME_TYPES: ReadonlyMap<string, string> = new Map([
  ['png', 'image/png'],
  ['jpg', 'image/jpeg'],
  ['jpeg', 'image/jpeg'],
  ['gif', 'image/gif'],
  ['webp', 'image/webp'],
  ['svg', 'image/svg+xml'],
  ['ico', 'image/x-icon'],
  ['bmp', 'image/bmp'],
  ['mp4', 'video/mp4'],
  ['mov', 'video/quicktime'],
  ['webm', 'video/webm'],
  ['avi', 'video/x-msvideo'],
  ['mkv', 'video/x-matroska'],
  ['mp3', 'audio/mpeg'],
  ['wav', 'audio/wav'],
  ['ogg', 'audio/ogg'],
  ['flac', 'audio/flac'],
  ['aac', 'audio/aac'],
  ['pdf', 'application/pdf'],
]);

export function previewMimeType(path: string): string {
  return PREVIEW_MIME_TYPES.get(fileExtension(path)) ?? '';
}

export function revealLabel(userAgent: string = typeof navigator === 'undefined' ? '' : navigator.userAgent): string {
  return /mac/i.test(userAgent) ? 'Reveal in Finder' : 'Show in folder';
}

export const MAX_PREVIEW_LINES = 5000;
export const MAX_PREVIEW_LINE_CHARS = 2000;

export interface CodePreview {
  lines: string[];
  /** Lines left out after the first MAX_PREVIEW_LINES. */
  more: number;
}

export function codePreview(text: string): CodePreview {
  const all = text.split('\n');
  const lines = all
    .slice(0, MAX_PREVIEW_LINES)
    .map((line) => (line.length > MAX_PREVIEW_LINE_CHARS ? line.slice(0, MAX_PREVIEW_LINE_CHARS) + ' …' : line));
  return { lines, more: Math.max(0, all.length - MAX_PREVIEW_LINES) };
}

export function moreLinesText(more: number): string {
  return `${more} more lines · download the file to see all of it`;
}
