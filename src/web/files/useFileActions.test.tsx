// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter, useLocation } from 'react-router';
import type { WorkspaceFiles } from '../lib/workspace-files.ts';
import { useFileActions, type FileActions, type FileActionsOptions } from './useFileActions';
import type { FileEntry } from './tree.ts';
import '../test-utils/jsdom-blob.ts';
import { JOURNAL_KEY_PREFIX, readJournal } from './journal.ts';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

function fakeOps(fail: Partial<Record<'renameFile' | 'deleteFile' | 'writeFile' | 'writeBlob', (arg: string) => boolean>> = {}) {
  const calls: string[] = [];
  const op = (name: keyof typeof fail) => async (...args: unknown[]) => {
    calls.push(name === 'renameFile' ? `${name} ${args[0]} → ${args[1]}` : `${name} ${args[0]}`);
    if (fail[name]?.(args[0] as string)) throw new Error(`${name} broke`);
  };
  const ops: WorkspaceFiles = {
    readFile: async () => '',
    readBlob: async () => null,
    writeFile: op('writeFile'),
    writeBlob: op('writeBlob'),
    renameFile: op('renameFile'),
    deleteFile: op('deleteFile'),
  };
  return { ops, calls };
}

let root: Root | null = null;
let host: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
  document.body.innerHTML = '';
});

function mount(options: Partial<FileActionsOptions> & { files: FileEntry[] }, at = '/w/ws1') {
  const box = { actions: null as unknown as FileActions, path: '' };
  function Harness() {
    box.actions = useFileActions({ wsId: 'ws1', fileOps: undefined, routePrefix: '/w/ws1', ...options });
    box.path = useLocation().pathname;
    return <>{box.actions.dialogs}</>;
  }
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  act(() =>
    root!.render(
      <MemoryRouter initialEntries={[at]}>
        <Harness />
      </MemoryRouter>,
    ),
  );
  return box;
}

const f = (path: string): FileEntry => ({ path, sizeBytes: 1 });
const flashText = () => document.querySelector('.tq-flash')?.textContent ?? null;
const button = (label: string) => [...document.querySelectorAll('button')].find((b) => b.textContent === label)!;

async function renameTo(box: ReturnType<typeof mount>, from: string, to: string) {
  act(() => box.actions.startRename(from));
  const input = document.querySelector<HTMLInputElement>('.tq-rename-input')!;
  act(() => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    setter.call(input, to);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(async () => {
    input.form!.requestSubmit();
  });
}

describe('useFileActions', () => {
  it('creating a file at a path that holds one opens it and writes nothing', async () => {
    const { ops, calls } = fakeOps();
    const onAfterMutate = vi.fn();
    const box = mount({ files: [f('notes/today.md')], fileOps: ops, onAfterMutate });
    await act(() => box.actions.createFileAt(' /notes/today.md '));
    expect(calls).toEqual([]);
    expect(onAfterMutate).not.toHaveBeenCalled();
    expect(box.path).toBe('/w/ws1/f/notes/today.md');
  });

  it('creates a new empty file, refreshes, records it as recent and opens it (names encoded)', async () => {
    const { ops, calls } = fakeOps();
    const order: string[] = [];
    const box = mount({
      files: [],
      fileOps: ops,
      onAfterMutate: () => order.push('refresh'),
      recordRecent: (ws, p) => order.push(`recent ${ws} ${p}`),
    });
    await act(() => box.actions.createFileAt('a/100% #1.md'));
    expect(calls).toEqual(['writeFile a/100% #1.md']);
    expect(order).toEqual(['refresh', 'recent ws1 a/100% #1.md']);
    expect(box.path).toBe('/w/ws1/f/a/100%25%20%231.md');
  });

  it.each([
    ['../evil.md', /holds "\.\." as a name/],
    ['trail/', /ends in "\/"/],
    ['a//b.md', /empty folder name/],
  ])('a new file named %j shows the refusal beside the field, keeps the form and writes nothing', async (name, reason) => {
    const { ops, calls } = fakeOps();
    const box = mount({ files: [], fileOps: ops });
    act(() => box.actions.setShowNewFile(true));
    act(() => box.actions.setNewFilePath(name));
    await act(() => box.actions.createFile());
    expect(calls).toEqual([]);
    expect(box.actions.newFileError).toMatch(reason);
    expect(box.actions.showNewFile).toBe(true);
    expect(box.path).toBe('/w/ws1');
    act(() => box.actions.setNewFilePath('fine.md'));
    expect(box.actions.newFileError).toBeNull();
  });

  it('a folder or rename target the rule refuses shows the reason and moves nothing', async () => {
    const { ops, calls } = fakeOps();
    const box = mount({ files: [f('a.md')], fileOps: ops });
    act(() => box.actions.setNewFolderPath('x/../y'));
    await act(() => box.actions.createFolder());
    expect(box.actions.newFolderError).toMatch(/holds "\.\." as a name/);
    await renameTo(box, 'a.md', 'bad\\name.md');
    expect(document.querySelector('.tq-dialog [role="alert"]')?.textContent).toMatch(/holds a "\\"/);
    expect(calls).toEqual([]);
  });

  it('creating folder /a/b/ writes its marker and opens it and its parent', async () => {
    const { ops, calls } = fakeOps();
    const box = mount({ files: [], fileOps: ops });
    act(() => box.actions.setNewFolderPath(' /a/b/ '));
    await act(() => box.actions.createFolder());
    expect(calls).toEqual(['writeFile a/b/.gitkeep']);
    expect([...box.actions.openDirs].sort()).toEqual(['a', 'a/b']);
    expect(box.actions.newFolderPath).toBe('');
  });

  it('renaming a folder onto existing files is refused as a whole', async () => {
    const { ops, calls } = fakeOps();
    const box = mount({ files: [f('a/x.md'), f('a/y.md'), f('b/x.md')], fileOps: ops });
    await renameTo(box, 'a', 'b');
    expect(calls).toEqual([]);
    expect(flashText()).toBe('"x.md" already exists.');
    expect(document.querySelector('.tq-rename-input')).toBeNull();
  });

  it('renaming a folder moves each entry and follows the open file', async () => {
    const { ops, calls } = fakeOps();
    const onAfterMutate = vi.fn();
    const box = mount({ files: [f('a/x.md'), f('a/s/y.md')], fileOps: ops, selectedPath: 'a/s/y.md', onAfterMutate }, '/w/ws1/f/a/s/y.md');
    expect(document.querySelector('.tq-dialog-title')).toBeNull();
    act(() => box.actions.startRename('a'));
    expect(document.querySelector('.tq-dialog-title')!.textContent).toBe('Rename folder');
    act(() => box.actions.startRename('a/x.md'));
    expect(document.querySelector('.tq-dialog-title')!.textContent).toBe('Rename file');
    await renameTo(box, 'a', 'c/');
    expect(calls).toEqual(['renameFile a/x.md → c/x.md', 'renameFile a/s/y.md → c/s/y.md']);
    expect(box.path).toBe('/w/ws1/f/c/s/y.md');
    expect(onAfterMutate).toHaveBeenCalledTimes(1);
  });

  it('a failed rename stops there and says so', async () => {
    const { ops, calls } = fakeOps({ renameFile: (p) => p === 'a/y.md' });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const box = mount({ files: [f('a/x.md'), f('a/y.md'), f('a/z.md')], fileOps: ops });
    await renameTo(box, 'a', 'b');
    expect(calls).toEqual(['renameFile a/x.md → b/x.md', 'renameFile a/y.md → b/y.md']);
    expect(flashText()).toBe("Couldn't rename a.");
    expect(warn.mock.calls[0][0]).toBe('[rename] failed');
    warn.mockRestore();
  });

  it('deleting a folder asks with the item count, then deletes every entry and leaves the open file', async () => {
    const { ops, calls } = fakeOps();
    const box = mount({ files: [f('d/.gitkeep'), f('d/a.md'), f('d/b.md'), f('e.md')], fileOps: ops, selectedPath: 'd/a.md' }, '/w/ws1/f/d/a.md');
    let done!: Promise<void>;
    act(() => {
      done = box.actions.deleteFile('d');
    });
    expect(document.querySelector('.tq-dialog-title')!.textContent).toBe('Delete folder?');
    expect(document.querySelector('.tq-dialog-body')!.textContent).toBe("Delete folder d and its 2 items? This can't be undone.");
    await act(async () => {
      button('Delete').click();
      await done;
    });
    expect(calls).toEqual(['deleteFile d/.gitkeep', 'deleteFile d/a.md', 'deleteFile d/b.md']);
    expect(box.path).toBe('/w/ws1');
  });

  it('a cancelled delete deletes nothing', async () => {
    const { ops, calls } = fakeOps();
    const box = mount({ files: [f('e.md')], fileOps: ops });
    let done!: Promise<void>;
    act(() => {
      done = box.actions.deleteFile('e.md');
    });
    expect(document.querySelector('.tq-dialog-body')!.textContent).toBe("Delete e.md? This can't be undone.");
    await act(async () => {
      button('Cancel').click();
      await done;
    });
    expect(calls).toEqual([]);
  });

  it('a failed delete stops at that target', async () => {
    const { ops, calls } = fakeOps({ deleteFile: (p) => p === 'd/b.md' });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const box = mount({ files: [f('d/a.md'), f('d/b.md'), f('d/c.md')], fileOps: ops });
    let done!: Promise<void>;
    act(() => {
      done = box.actions.deleteFile('d');
    });
    await act(async () => {
      button('Delete').click();
      await done;
    });
    expect(calls).toEqual(['deleteFile d/a.md', 'deleteFile d/b.md']);
    warn.mockRestore();
  });

  describe('a folder of many entries', () => {
    /** File access whose renames and deletes each wait until `step` lets the next one finish. */
    function gatedOps() {
      const calls: string[] = [];
      const gates: (() => void)[] = [];
      const gated = (name: string) => (...args: unknown[]) => {
        calls.push(`${name} ${args.join(' → ')}`);
        return new Promise<void>((resolve) => gates.push(resolve));
      };
      const ops: WorkspaceFiles = { ...fakeOps().ops, renameFile: gated('renameFile'), deleteFile: gated('deleteFile') };
      const step = () => act(async () => gates.shift()!());
      return { ops, calls, step };
    }
    const status = () => document.querySelector('[role="status"]')?.textContent ?? null;
    const escape = () => document.querySelector('.tq-rename-input')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));

    it('a rename shows how far it has got, and is neither sent again nor closed until it ends', async () => {
      const { ops, calls, step } = gatedOps();
      const files = [f('a/x.md'), f('a/y.md'), f('a/z.md')];
      const box = mount({ files, fileOps: ops });
      await renameTo(box, 'a', 'b');
      expect(status()).toBe('Renaming: 0 of 3 done.');
      await step();
      expect(status()).toBe('Renaming: 1 of 3 done.');
      // Sent again, cancelled, escaped or clicked beside: it goes on, once, in sight.
      await act(async () => document.querySelector<HTMLInputElement>('.tq-rename-input')!.form!.requestSubmit());
      expect(button('Cancel').disabled).toBe(true);
      expect(button('Rename').disabled).toBe(true);
      act(() => escape());
      act(() => {
        const backdrop = document.querySelector('.tq-dialog-backdrop')!;
        backdrop.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
      });
      expect(document.querySelector('.tq-rename-input')).not.toBeNull();
      await step();
      await step();
      expect(calls).toEqual(['renameFile a/x.md → b/x.md', 'renameFile a/y.md → b/y.md', 'renameFile a/z.md → b/z.md']);
      expect(document.querySelector('.tq-rename-input')).toBeNull();
      expect(status()).toBeNull();
    });

    it.each([
      ['rename', (box: ReturnType<typeof mount>) => renameTo(box, 'a', 'b'), 'renameFile a/x.md → b/x.md'],
      ['delete', async (box: ReturnType<typeof mount>) => {
        act(() => void box.actions.deleteFile('a'));
        await act(async () => button('Delete').click());
      }, 'deleteFile a/x.md'],
    ])('a folder %s is noted on the device while it runs, and the note goes when it ends', async (_n, start, first) => {
      localStorage.clear();
      const { ops, calls, step } = gatedOps();
      const box = mount({ files: [f('a/x.md'), f('a/y.md')], fileOps: ops });
      await start(box);
      expect(calls).toEqual([first]);
      expect(readJournal('ws1').map((r) => r.op.kind)).toEqual([_n]);
      await step();
      await step();
      expect(readJournal('ws1')).toEqual([]);
    });

    it('what an earlier run left is finished once the workspace has caught up, and the person is told', async () => {
      localStorage.setItem(
        JOURNAL_KEY_PREFIX + 'ws1',
        JSON.stringify([{ id: 'r1', page: 'earlier', op: { kind: 'rename', from: 'a', to: 'b', moves: [['a/x.md', 'b/x.md'], ['a/y.md', 'b/y.md']] } }]),
      );
      const { ops, calls } = fakeOps();
      let caughtUp!: () => void;
      const whenCaughtUp = () => new Promise<void>((r) => (caughtUp = r));
      const onAfterMutate = vi.fn();
      mount({ files: [f('b/x.md'), f('a/y.md')], fileOps: ops, whenCaughtUp, onAfterMutate });
      await act(async () => {});
      expect(calls).toEqual([]);
      await act(async () => caughtUp());
      expect(calls).toEqual(['renameFile a/y.md → b/y.md']);
      expect(document.querySelector('[data-interrupted-notice]')?.textContent).toContain(
        'Rename of a to b was interrupted and has been finished (1 more file moved)',
      );
      expect(readJournal('ws1')).toEqual([]);
      expect(onAfterMutate).toHaveBeenCalled();
      await act(async () => button('Dismiss').click());
      expect(document.querySelector('[data-interrupted-notice]')).toBeNull();
    });

    it('a delete shows how far it has got until it ends', async () => {
      const { ops, calls, step } = gatedOps();
      const box = mount({ files: [f('d/.gitkeep'), f('d/a.md'), f('d/b.md')], fileOps: ops });
      let done!: Promise<void>;
      act(() => {
        done = box.actions.deleteFile('d');
      });
      await act(async () => button('Delete').click());
      expect(status()).toBe('Deleting: 0 of 3 done.');
      await step();
      expect(status()).toBe('Deleting: 1 of 3 done.');
      await step();
      await step();
      await act(() => done);
      expect(calls).toHaveLength(3);
      expect(status()).toBeNull();
    });
  });

  it('uploads text as text and binary as blobs, and lists the failures', async () => {
    const { ops, calls } = fakeOps({ writeFile: (p) => p === 'bad.md' });
    const box = mount({ files: [], fileOps: ops });
    const file = (name: string, body: BlobPart, rel = '') => Object.assign(new File([body], name), rel ? { webkitRelativePath: rel } : {});
    await act(() =>
      box.actions.uploadFiles([file('a.md', 'hello'), file('pic.png', 'x'), file('raw', new Uint8Array([1, 0, 2])), file('bad.md', 'x'), file('n.md', 'y', 'dir/n.md')]),
    );
    expect(calls.sort()).toEqual(['writeBlob pic.png', 'writeBlob raw', 'writeFile a.md', 'writeFile bad.md', 'writeFile dir/n.md']);
    expect(flashText()).toBe('bad.md failed.');
  });

  it('the message goes after five seconds; a new one restarts the time', async () => {
    vi.useFakeTimers();
    try {
      const box = mount({ files: [] });
      act(() => box.actions.flashError('one'));
      act(() => vi.advanceTimersByTime(4000));
      act(() => box.actions.flashError('two'));
      act(() => vi.advanceTimersByTime(4000));
      expect(flashText()).toBe('two');
      act(() => vi.advanceTimersByTime(1000));
      expect(flashText()).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('without file access every action does nothing', async () => {
    const box = mount({ files: [f('e.md')] });
    await act(() => box.actions.createFileAt('x.md'));
    await act(() => box.actions.deleteFile('e.md'));
    expect(box.path).toBe('/w/ws1');
    expect(document.querySelector('.tq-dialog')).toBeNull();
  });
});
