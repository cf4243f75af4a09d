import { File, FileCode, FileJson, FileSpreadsheet, FileText, Film, Folder, FolderOpen, Image, Music, type LucideIcon } from 'lucide-react';
import { fileExtension } from './tree.ts';

const BY_EXTENSION = new Map<string, LucideIcon>([
  ['json', FileJson],
  ...['ts', 'tsx', 'js', 'jsx', 'html', 'css', 'gen'].map((e): [string, LucideIcon] => [e, FileCode]),
  ...['csv', 'tsv'].map((e): [string, LucideIcon] => [e, FileSpreadsheet]),
  ...['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'ico'].map((e): [string, LucideIcon] => [e, Image]),
  ...['mp4', 'mov', 'avi', 'mkv', 'webm'].map((e): [string, LucideIcon] => [e, Film]),
  ...['mp3', 'wav', 'ogg', 'flac'].map((e): [string, LucideIcon] => [e, Music]),
  ...['md', 'txt'].map((e): [string, LucideIcon] => [e, FileText]),
]);

export function fileIconFor(name: string): LucideIcon {
  return BY_EXTENSION.get(fileExtension(name)) ?? File;
}

export function FileIcon({ name, size = 14 }: { name: string; size?: number }) {
  const Icon = fileIconFor(name);
  return <Icon size={size} aria-hidden="true" className="tq-file-icon" />;
}

export function FolderIcon({ open, size = 14 }: { open: boolean; size?: number }) {
  const Icon = open ? FolderOpen : Folder;
  return <Icon size={size} aria-hidden="true" className="tq-file-icon" />;
}
