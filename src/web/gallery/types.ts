// The records the gallery's calls answer, as the screens read them.

export type GalleryVisibility = 'private' | 'pending' | 'public';

export interface GalleryListing {
  id: string;
  handle: string;
  slug: string;
  displayName: string;
  blurb?: string;
  tags?: string[];
  icon?: unknown;
  color?: string;
  hosts?: string[];
  currentVersion: string | null;
  forkCount: number;
  starCount: number;
  visibility?: GalleryVisibility;
}

export interface GalleryDetail extends GalleryListing {
  readme?: string;
  versions: { version: string; sizeBytes: number }[];
  files: { path: string; sizeBytes: number; binary: boolean }[];
  createdAt?: string;
  updatedAt?: string;
  repository?: string;
  singleFile: boolean;
}
