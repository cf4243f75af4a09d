// Page side of the shell's updater plugin. Loaded on first use, so the
// client's main module does not carry it.
import { invoke, listen } from "../host";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength?: number } }
  | { event: "Finished" };

export interface Update {
  readonly rid: number;
  readonly version: string;
  readonly date: string | null;
  readonly body: string | null;
  readonly currentVersion: string | null;
  downloadAndInstall(onEvent?: (e: DownloadEvent) => void): Promise<void>;
  close(): Promise<void>;
}

interface CheckAnswer {
  rid: number;
  version: string;
  date?: string | null;
  body?: string | null;
  currentVersion?: string | null;
}

interface ProgressPayload {
  rid?: number;
  event?: string;
  contentLength?: number;
  chunkLength?: number;
}

export const PROGRESS_EVENT = "tq-shell://updater-progress";

function makeUpdate(a: CheckAnswer): Update {
  return {
    rid: a.rid,
    version: a.version,
    date: a.date ?? null,
    body: a.body ?? null,
    currentVersion: a.currentVersion ?? null,
    async downloadAndInstall(onEvent) {
      // Progress arrives as host events for every download; keep only ours.
      const stop = listen<ProgressPayload>(PROGRESS_EVENT, (p) => {
        if (!onEvent || !p || p.rid !== a.rid) return;
        if (p.event === "Started") onEvent({ event: "Started", data: { contentLength: p.contentLength } });
        else if (p.event === "Progress") onEvent({ event: "Progress", data: { chunkLength: p.chunkLength } });
        else if (p.event === "Finished") onEvent({ event: "Finished" });
      });
      try {
        await invoke("plugin:updater|download_and_install", { rid: a.rid });
      } finally {
        stop();
      }
    },
    async close() {
      await invoke("plugin:resources|close", { rid: a.rid });
    },
  };
}

/** Asks the update service named in the configuration; null when up to date. */
export async function check(): Promise<Update | null> {
  const a = await invoke<CheckAnswer | null>("plugin:updater|check");
  if (!a || typeof a !== "object") return null;
  return makeUpdate(a);
}
