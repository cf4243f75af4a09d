// The panes for files that do not open in the text editor: encrypted binary
// files, text documents whose extension names a binary format, and app code.

import { useContext, useState } from 'react';
import { formatBytes } from '../../../shared/format.ts';
import { Button } from '../../shell/components/Button';
import { useWorkspaceEncryption } from '../../workspace/context.tsx';
import { FileIcon } from '../FileIcon';
import { lastSegment } from '../tree.ts';
import { BlobSourceContext, downloadWorkspaceFile, revealInFolder, useBlobText, useBlobUrl } from './blob-access';
import { codePreview, moreLinesText, previewKind, revealLabel, type PreviewKind } from './preview.ts';
import '../files.css';

export const LOAD_ERROR_TEXT = "Couldn't load this file. It may be missing, or it can't be decrypted with your current key.";

function Preview({ kind, url, name }: { kind: PreviewKind; url: string; name: string }) {
  if (kind === 'image') return <img className="tq-viewer-preview" src={url} alt={name} />;
  if (kind === 'video')
    return (
      <video className="tq-viewer-preview" controls>
        <source src={url} />
      </video>
    );
  if (kind === 'audio') return <audio controls src={url} />;
  if (kind === 'pdf') return <iframe className="tq-viewer-frame" src={url} title={name} />;
  return null;
}

function useDownload(wsId: string, path: string) {
  const keyCtx = useWorkspaceEncryption();
  const source = useContext(BlobSourceContext);
  const [failed, setFailed] = useState(false);
  const run = async () => {
    setFailed(false);
    try {
      await downloadWorkspaceFile(wsId, path, keyCtx, source);
    } catch {
      setFailed(true);
    }
  };
  return { run, failed };
}

function RevealButton({ revealPath }: { revealPath: string }) {
  return (
    <Button variant="secondary" size="sm" onClick={() => void revealInFolder(revealPath)}>
      {revealLabel()}
    </Button>
  );
}

export interface BlobViewerProps {
  wsId: string;
  path: string;
  sizeBytes: number;
  revealPath?: string | null;
}

export function BlobViewer({ wsId, path, sizeBytes, revealPath }: BlobViewerProps) {
  const name = lastSegment(path);
  const kind = previewKind(path);
  // Files without a preview are not fetched just to be shown.
  const { url } = useBlobUrl(wsId, path, kind !== 'none');
  const download = useDownload(wsId, path);
  const action = revealPath ? (
    <RevealButton revealPath={revealPath} />
  ) : (
    <Button variant="secondary" size="sm" onClick={() => void download.run()}>
      Download
    </Button>
  );

  if (kind !== 'none' && url) {
    return (
      <div className="tq-viewer">
        <Preview kind={kind} url={url} name={name} />
        <div className="tq-viewer-footer">
          <span>
            {name} · {formatBytes(sizeBytes)}
          </span>
          {action}
        </div>
        {download.failed ? <div className="tq-viewer-error">Download failed</div> : null}
      </div>
    );
  }
  return (
    <div className="tq-viewer">
      <div className="tq-viewer-card">
        <FileIcon name={name} size={48} />
        <div className="tq-viewer-name">{name}</div>
        <div className="tq-viewer-size">{formatBytes(sizeBytes)}</div>
        {action}
      </div>
      {download.failed ? <div className="tq-viewer-error">Download failed</div> : null}
    </div>
  );
}

export interface MediaViewerProps {
  wsId: string;
  path: string;
  revealPath?: string | null;
}

export function MediaViewer({ wsId, path, revealPath }: MediaViewerProps) {
  const name = lastSegment(path);
  const kind = previewKind(path);
  const { url, error } = useBlobUrl(wsId, path);
  if (error) return <div className="tq-viewer tq-viewer-note">{LOAD_ERROR_TEXT}</div>;
  if (!url) return <div className="tq-viewer tq-viewer-note">Loading…</div>;
  if (kind !== 'none') {
    return (
      <div className="tq-viewer">
        <Preview kind={kind} url={url} name={name} />
      </div>
    );
  }
  return (
    <div className="tq-viewer">
      <div className="tq-viewer-card">
        <FileIcon name={name} size={48} />
        <div className="tq-viewer-name">{name}</div>
        <div className="tq-viewer-note">Preview not available</div>
        {revealPath ? (
          <RevealButton revealPath={revealPath} />
        ) : (
          <a className="tq-btn tq-btn-secondary tq-btn-sm" href={url} download={name}>
            Download
          </a>
        )}
      </div>
    </div>
  );
}

export interface AppCodeViewerProps {
  wsId: string;
  path: string;
  sizeBytes: number;
}

export function AppCodeViewer({ wsId, path, sizeBytes }: AppCodeViewerProps) {
  const name = lastSegment(path);
  const { text, error } = useBlobText(wsId, path);
  const download = useDownload(wsId, path);
  if (text === null) {
    return <div className="tq-viewer tq-viewer-note">{error ? 'This file has not synced to this device yet.' : 'Loading…'}</div>;
  }
  const { lines, more } = codePreview(text);
  return (
    <div className="tq-code-view">
      <pre className="tq-code-lines">
        {lines.map((line, i) => (
          <div className="tq-code-line" key={i}>
            <span className="tq-code-no">{i + 1}</span>
            <span>{line}</span>
          </div>
        ))}
        {more > 0 ? <div className="tq-code-more">{moreLinesText(more)}</div> : null}
      </pre>
      <div className="tq-viewer-footer">
        <span>
          {name} · {formatBytes(sizeBytes)} · read-only
        </span>
        <span>
          {download.failed ? <span className="tq-viewer-error">Download failed </span> : null}
          <Button variant="secondary" size="sm" onClick={() => void download.run()}>
            Download
          </Button>
        </span>
      </div>
    </div>
  );
}
