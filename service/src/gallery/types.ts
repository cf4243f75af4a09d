// Content types of app files, by the text after the last "." of the path:
// the same table the host's app scheme serves with.
const TYPES: Record<string, string> = {
  js: "text/javascript; charset=utf-8",
  mjs: "text/javascript; charset=utf-8",
  css: "text/css; charset=utf-8",
  html: "text/html; charset=utf-8",
  json: "application/json; charset=utf-8",
  svg: "image/svg+xml",
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  webp: "image/webp",
  ico: "image/x-icon",
  ttf: "font/ttf",
  woff: "font/woff",
  woff2: "font/woff2",
  wasm: "application/wasm",
};

export function contentType(path: string): string {
  const dot = path.lastIndexOf(".");
  const ext = dot < 0 ? path : path.slice(dot + 1);
  return TYPES[ext] ?? "application/octet-stream";
}
