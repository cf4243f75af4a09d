// A workspace hub for tests of the app sync bridge: a workspace document and
// one text document and presence per file, in memory, with the holds still
// out counted per path and the external-change listeners kept so a test can
// call them. Documents stay for the hub's life: `subscribeFile` and
// `subscribeFileAwareness` are a screen's way in, for the tests to seed and
// read them.
import * as awarenessProtocol from 'y-protocols/awareness';
import * as Y from 'yjs';
import { FILE_CONTENT_KEY } from '../../shared/sync-protocol.ts';
import type { AppSyncHub } from '../apps/app-sync-bridge.ts';
import type { FileHold } from '../lib/workspace-sync.ts';

export class FakeHub implements AppSyncHub {
  doc = new Y.Doc();
  files = new Map<string, Y.Doc>();
  presence = new Map<string, awarenessProtocol.Awareness>();
  externals = new Set<(path: string) => void>();
  /** Holds taken and not yet let go of, per path. */
  holds = new Map<string, number>();
  /** Paths a followed hold was taken on. */
  followed = new Set<string>();
  subscribeFile(path: string): Y.Text {
    let d = this.files.get(path);
    if (!d) this.files.set(path, (d = new Y.Doc()));
    return d.getText(FILE_CONTENT_KEY);
  }
  holdFile(path: string, opts: { follow?: boolean } = {}): FileHold {
    const text = this.subscribeFile(path);
    this.holds.set(path, (this.holds.get(path) ?? 0) + 1);
    if (opts.follow) this.followed.add(path);
    let held = true;
    return {
      text,
      release: () => {
        if (!held) return;
        held = false;
        const n = this.holds.get(path)! - 1;
        if (n) this.holds.set(path, n);
        else this.holds.delete(path);
      },
    };
  }
  fileAwareness(path: string): awarenessProtocol.Awareness | null {
    return this.files.has(path) ? this.subscribeFileAwareness(path) : null;
  }
  subscribeFileAwareness(path: string): awarenessProtocol.Awareness {
    let a = this.presence.get(path);
    if (!a) {
      a = new awarenessProtocol.Awareness(this.subscribeFile(path).doc!);
      a.setLocalState(null);
      this.presence.set(path, a);
    }
    return a;
  }
  onFileExternal(listener: (path: string) => void): () => void {
    this.externals.add(listener);
    return () => this.externals.delete(listener);
  }
  text(path: string): string {
    return this.subscribeFile(path).toString();
  }
  /** The paths some hold still keeps open, sorted. */
  held(): string[] {
    return [...this.holds.keys()].sort();
  }
}
