// Following the apps of a workspace: the list the studio pages show and the
// parsed install record of each, kept as the same objects while their content
// is unchanged so that a sync change elsewhere does not re-render the pages.

import { useCallback, useEffect, useRef, useState } from 'react';
import type * as Y from 'yjs';
import type { FileEntry } from '../../shared/file-entries.ts';
import { changedMetaPaths, fileMetaMap, someOf } from '../../shared/workspace-meta.ts';
import {
  APPS_ROOT,
  appFileEntries,
  hasAppRecord,
  listInstalledApps,
  readAppRecord,
  watchAppRecords,
  type AppEntry,
  type AppRecord,
  type AppSyncView,
} from '../../shared/app-install.ts';

/** How long an app without a record is shown as loading before it is called missing. */
export const APP_MISSING_DELAY_MS = 8000;

export interface InstalledApps {
  apps: AppEntry[];
  records: Map<string, AppRecord>;
  refresh(): void;
  settled: boolean;
}

export interface AppRecordState extends InstalledApps {
  app: AppEntry | null;
  record: AppRecord | null;
  missing: boolean;
}

function computeApps(hub: AppSyncView): { apps: AppEntry[]; records: Map<string, AppRecord> } {
  const apps = listInstalledApps(hub);
  const records = new Map<string, AppRecord>();
  for (const a of apps) {
    const r = readAppRecord(hub, a.name);
    if (r) records.set(a.name, r);
  }
  return { apps, records };
}

// The records are plain JSON values; their serialised form is their content.
const listKey = (apps: readonly AppEntry[]) => JSON.stringify(apps);
const mapKey = (records: Map<string, AppRecord>) => JSON.stringify([...records.entries()]);

export function useInstalledApps(hub: AppSyncView): InstalledApps {
  const [state, setState] = useState(() => ({ ...computeApps(hub), settled: fileMetaMap(hub.doc).size > 0 }));
  const keys = useRef({ list: listKey(state.apps), map: mapKey(state.records) });
  const hubRef = useRef(hub);
  hubRef.current = hub;

  const compute = useCallback((settled?: boolean) => {
    const next = computeApps(hubRef.current);
    const list = listKey(next.apps);
    const map = mapKey(next.records);
    setState((prev) => {
      const sameList = list === keys.current.list;
      const sameMap = map === keys.current.map;
      const nextSettled = settled === undefined ? prev.settled : settled;
      if (sameList && sameMap && nextSettled === prev.settled) return prev;
      keys.current = { list, map };
      return {
        apps: sameList ? prev.apps : next.apps,
        records: sameMap ? prev.records : next.records,
        settled: nextSettled,
      };
    });
  }, []);

  useEffect(() => {
    // A document that already lists files has been read from the workspace:
    // waiting for a change that may never come would leave a missing app
    // "loading" for good. An empty one settles with the first change.
    compute(fileMetaMap(hub.doc).size > 0);
    return watchAppRecords(hub, () => compute(true));
  }, [hub, compute]);

  const refresh = useCallback(() => compute(), [compute]);
  return { apps: state.apps, records: state.records, settled: state.settled, refresh };
}

/** Whether an app without a parsed record is known not to exist. */
export function isAppMissing(o: { hasRecord: boolean; recordExists: boolean; settled: boolean; delayPassed: boolean }): boolean {
  return !o.hasRecord && !o.recordExists && o.settled && o.delayPassed;
}

export function useAppRecord(hub: AppSyncView, appName: string): AppRecordState {
  const installed = useInstalledApps(hub);
  const [delayPassed, setDelayPassed] = useState(false);
  useEffect(() => {
    setDelayPassed(false);
    const t = setTimeout(() => setDelayPassed(true), APP_MISSING_DELAY_MS);
    return () => clearTimeout(t);
  }, [hub, appName]);
  const record = installed.records.get(appName) ?? null;
  const app = installed.apps.find((a) => a.name === appName) ?? null;
  const missing = isAppMissing({
    hasRecord: !!record,
    recordExists: hasAppRecord(hub, appName),
    settled: installed.settled,
    delayPassed,
  });
  return { ...installed, app, record, missing };
}

/** The app's file entries, read again whenever a path under its folder comes, goes or changes size. */
export function useAppFileEntries(hub: Pick<AppSyncView, 'doc'>, appName: string): FileEntry[] {
  const [entries, setEntries] = useState(() => appFileEntries(hub, appName));
  const key = useRef(JSON.stringify(entries));
  useEffect(() => {
    const read = () => {
      const next = appFileEntries(hub, appName);
      const k = JSON.stringify(next);
      if (k === key.current) return;
      key.current = k;
      setEntries(next);
    };
    read();
    const meta = fileMetaMap(hub.doc);
    const prefix = APPS_ROOT + '/' + appName + '/';
    const onMeta = (events: Y.YEvent<Y.AbstractType<unknown>>[]) => {
      if (someOf(changedMetaPaths(events, meta), (path) => path.startsWith(prefix))) read();
    };
    meta.observeDeep(onMeta);
    return () => meta.unobserveDeep(onMeta);
  }, [hub, appName]);
  return entries;
}
