import { describe, expect, it } from 'vitest';
import { readFileMeta, fileMetaMap } from '../../shared/workspace-meta.ts';
import { createDemoWorkspace } from './demo-workspace.ts';

describe('the throwaway workspace of a preview', () => {
  it('keeps each file’s size in UTF-8 bytes and a first version as its text changes', () => {
    const ws = createDemoWorkspace();
    const t = ws.holdFile('_tqAppData/acme.notes/a.txt').text;
    t.insert(0, 'héllo');
    expect(readFileMeta(ws.doc, '_tqAppData/acme.notes/a.txt')).toMatchObject({ sizeBytes: 6, version: 1 });
    t.delete(0, 1);
    expect(readFileMeta(ws.doc, '_tqAppData/acme.notes/a.txt')?.sizeBytes).toBe(5);
    ws.destroy();
  });

  it('empties a deleted file and drops its entry; other files stay', async () => {
    const ws = createDemoWorkspace();
    ws.holdFile('a').text.insert(0, 'one');
    ws.holdFile('b').text.insert(0, 'two');
    await ws.deleteFile('a');
    expect(ws.holdFile('a').text.toString()).toBe('');
    expect([...fileMetaMap(ws.doc).keys()]).toEqual(['b']);
    ws.destroy();
  });

  it('starts empty every time', () => {
    const one = createDemoWorkspace();
    one.holdFile('x').text.insert(0, 'kept?');
    const two = createDemoWorkspace();
    expect(two.holdFile('x').text.toString()).toBe('');
    expect(fileMetaMap(two.doc).size).toBe(0);
    one.destroy();
    two.destroy();
  });
});
