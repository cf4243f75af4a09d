import { defineConfig } from "vite";
import docsPlugin from "./scripts/vite-docs-plugin.ts";
import iconsPlugin from "./scripts/vite-icons-plugin.ts";

// The desktop build of the web client. Its output folder is what the host
// embeds (scripts/embed-assets.mjs), so names and layout here are part of the
// program: the boot page at the root, hashed files under /assets/.
export default defineConfig({
  root: ".",
  publicDir: "public",
  // The prerendered docs pages and /llms.txt, and the icons, logo and web app
  // manifest drawn from the product mark, so the program carries them.
  plugins: [docsPlugin(), iconsPlugin()],
  base: "/",
  server: { port: 5789, strictPort: true },
  // The workers (the signature checks, the passphrase's key) are modules, as the page's own scripts are.
  worker: { format: "es", rollupOptions: { output: { entryFileNames: "assets/[name]-[hash].js", chunkFileNames: "assets/[name]-[hash].js" } } },
  build: {
    outDir: "dist/web",
    emptyOutDir: true,
    // The polyfill would add an inline script whose hash the policy would have to carry.
    modulePreload: { polyfill: false },
    // One style sheet for the whole client, which the docs pages link too.
    cssCodeSplit: false,
    rollupOptions: {
      input: "index.html",
      output: {
        entryFileNames: "assets/desktop-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css")) ? "assets/desktop-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
});
