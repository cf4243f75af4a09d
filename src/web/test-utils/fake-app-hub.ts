// A workspace hub for tests of the app sync bridge: a workspace document and
// one text document and presence per file, in memory, with the external-change
// listeners kept so a test can call them.
import * as awarenessProtocol from 'y-protocols/awareness';
import * as Y from 'yjs';
import { FILE_CONTENT_KEY } from '../../shared/sync-protocol.ts';
import type { AppSyncHub } from '../apps/app-sync-bridge.ts';

export class FakeHub implements AppSyncHub {
  doc = new Y.Doc();
  files = new Map<string, Y.Doc>();
  presence = new Map<string, awarenessProtocol.Awareness>();
  externals = new Set<(path: string) => void>();
  subscribeFile(path: string): Y.Text {
    let d = this.files.get(path);
    if (!d) this.files.set(path, (d = new Y.Doc()));
    return d.getText(FILE_CONTENT_KEY);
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
}
