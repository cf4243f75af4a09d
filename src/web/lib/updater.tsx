// Update state for the interface: one check when the provider mounts, then
// checks, downloads and the restart on request.
import { createContext, createElement, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import type { ReactNode } from "react";
import type { Update } from "./plugins/updater";

export type UpdateStatus = "idle" | "checking" | "available" | "downloading" | "ready" | "error";

export interface UpdateInfo {
  version: string;
  date: string | null;
  body: string | null;
}

export interface UpdaterState {
  status: UpdateStatus;
  info: UpdateInfo | null;
  progress: number;
  error: string | null;
  checkForUpdate: () => Promise<void>;
  downloadAndInstall: () => Promise<void>;
  relaunch: () => Promise<void>;
}

const UpdaterContext = createContext<UpdaterState | null>(null);

// A plugin failure arrives as a bare text, which carries no message: the
// caller then shows its own fallback sentence.
function messageOf(e: unknown): string | null {
  if (e && typeof e === "object" && "message" in e) {
    const m = (e as { message: unknown }).message;
    if (typeof m === "string" && m !== "") return m;
  }
  return null;
}

type UpdaterModule = typeof import("./plugins/updater");
type ProcessModule = typeof import("./plugins/process");
let updaterModule: Promise<UpdaterModule> | null = null;
let processModule: Promise<ProcessModule> | null = null;

function loadUpdater(): Promise<UpdaterModule> {
  if (!updaterModule) {
    updaterModule = import("./plugins/updater");
    updaterModule.catch(() => {
      updaterModule = null;
    });
  }
  return updaterModule;
}

function loadProcess(): Promise<ProcessModule> {
  if (!processModule) {
    processModule = import("./plugins/process");
    processModule.catch(() => {
      processModule = null;
    });
  }
  return processModule;
}

export function UpdaterProvider({ children }: { children?: ReactNode }) {
  const [status, setStatus] = useState<UpdateStatus>("idle");
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [progress, setProgress] = useState(0);
  const [error, setError] = useState<string | null>(null);
  // The shell's handle of the last update found; not published.
  const update = useRef<Update | null>(null);

  const checkForUpdate = useCallback(async () => {
    setStatus("checking");
    setError(null);
    try {
      const mod = await loadUpdater();
      const found = await mod.check();
      if (found) {
        const previous = update.current;
        update.current = found;
        if (previous && previous.rid !== found.rid) previous.close().catch(() => {});
        setInfo({ version: found.version, date: found.date, body: found.body });
        setStatus("available");
      } else {
        setStatus("idle");
      }
    } catch (e) {
      setError(messageOf(e) ?? "Failed to check for updates");
      setStatus("error");
    }
  }, []);

  const downloadAndInstall = useCallback(async () => {
    const found = update.current;
    if (!found) return;
    setStatus("downloading");
    setProgress(0);
    try {
      await found.downloadAndInstall((ev) => {
        if (ev.event === "Started") {
          if (ev.data.contentLength) setProgress(0);
        } else if (ev.event === "Progress") {
          const n = ev.data.chunkLength ?? 0;
          setProgress((p) => p + n);
        } else if (ev.event === "Finished") {
          setStatus("ready");
        }
      });
      setStatus("ready");
    } catch (e) {
      setError(messageOf(e) ?? "Update failed");
      setStatus("error");
    }
  }, []);

  const relaunch = useCallback(async () => {
    const mod = await loadProcess();
    await mod.relaunch();
  }, []);

  useEffect(() => {
    void checkForUpdate();
  }, [checkForUpdate]);

  const value = useMemo<UpdaterState>(
    () => ({ status, info, progress, error, checkForUpdate, downloadAndInstall, relaunch }),
    [status, info, progress, error, checkForUpdate, downloadAndInstall, relaunch],
  );
  return createElement(UpdaterContext.Provider, { value }, children);
}

/** The updater state, or null outside `UpdaterProvider`. */
export function useUpdater(): UpdaterState | null {
  return useContext(UpdaterContext);
}
