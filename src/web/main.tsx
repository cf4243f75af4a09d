// Client entry of the desktop build. The boot page has already painted the
// stored theme; this wires the core to the host and renders the routes.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router";
import { desktopFsModule } from "./lib/desktop-module";
import { UpdaterProvider } from "./lib/updater";
import { setFetch } from "./lib/api";
import { ensureSyncFolder, setHomeDirLookup } from "./lib/prefs";
import { invoke } from "./lib/host";
import { initCrypto } from "../shared/crypto";
import { onSessionEnd, restoreDesktopSession } from "./auth/desktop-session.ts";
import { AuthProvider } from "./auth/auth-context.tsx";
import { httpPluginFetch } from "./shell/http-plugin-fetch";
import { ErrorBoundary, AppRoutes } from "./routes/AppRoutes";
import { PlatformProvider } from "./routes/platform";
import { ShellServicesProvider, defaultShellServices } from "./shell/services";
import "./theme/tokens.css";
import "./shell/shell.css";

declare global {
  interface Window {
    tqFs?: ReturnType<typeof desktopFsModule>;
  }
}

function bootstrapDesktop(): void {
  document.documentElement.classList.add("tq-desktop");
  setFetch(httpPluginFetch());
  restoreDesktopSession();
  // Started here, before the first render, and not awaited: the unlock check
  // of the first screen needs the library, and loading it runs beside the
  // render. A failure is left to the next caller, which loads it again.
  initCrypto().catch(() => {});
  setHomeDirLookup(() => invoke<string>("plugin:path|home_dir"));
  void ensureSyncFolder().catch(() => {});
  window.tqFs = desktopFsModule();
  const root = document.getElementById("root");
  if (!root) return;
  const app = createRoot(root);
  // Signing out takes the whole interface down before the wipe, so no sync
  // client, key resolution or unlock check of the ending session is left to
  // use the keys; the page is loaded afresh right after.
  onSessionEnd(() => app.unmount());
  app.render(
    <StrictMode>
      {/* A move to another page renders at once, not as a transition: while a
          large workspace starts (thousands of files read, written to disk,
          counted in the status), the updates that keep arriving put a
          transition's render off again and again, and a link or a click took
          seconds to show its page. */}
      <BrowserRouter useTransitions={false}>
        <ErrorBoundary>
          <PlatformProvider platform="desktop">
            <ShellServicesProvider services={defaultShellServices}>
              <AuthProvider>
                <UpdaterProvider>
                  <AppRoutes />
                </UpdaterProvider>
              </AuthProvider>
            </ShellServicesProvider>
          </PlatformProvider>
        </ErrorBoundary>
      </BrowserRouter>
    </StrictMode>,
  );
}

bootstrapDesktop();
