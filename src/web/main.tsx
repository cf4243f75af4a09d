// Client entry of the desktop build. For now it wires the document to the
// host and renders a placeholder; the boot page has already painted the
// stored theme by the time this runs.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { desktopFsModule } from "./lib/desktop-module";
import { UpdaterProvider } from "./lib/updater";

declare global {
  interface Window {
    tqFs?: ReturnType<typeof desktopFsModule>;
  }
}

function bootstrapDesktop(): void {
  document.documentElement.classList.add("tq-desktop");
  window.tqFs = desktopFsModule();
  const root = document.getElementById("root");
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <UpdaterProvider>
        <main id="tq-boot" style={{ font: "13px sans-serif", padding: 24, color: "inherit" }}>
          Tovrin
        </main>
      </UpdaterProvider>
    </StrictMode>,
  );
}

bootstrapDesktop();
