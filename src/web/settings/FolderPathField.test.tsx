// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { FolderPathField } from './FolderPathField.tsx';
import { buttonByText, cleanup, click, deferred, fakeServices, flush, mount, text } from './test-utils.tsx';

afterEach(cleanup);

const CURRENT = '/home/pat/Tovrin/Alpha';

async function field(pick: (start?: string | null) => Promise<string | null>, onSave: (f: string) => Promise<unknown> = async () => {}) {
  const starts: (string | null | undefined)[] = [];
  const saved: string[] = [];
  const m = await mount(
    <FolderPathField value={CURRENT} note="A note." onSave={(f) => (saved.push(f), onSave(f))} />,
    { services: fakeServices({ chooseFolder: (s) => (starts.push(s), pick(s)) }) },
  );
  return { m, starts, saved };
}

const value = (root: HTMLElement) => text(root.querySelector('[data-testid="folder-value"]'));
const chosen = (root: HTMLElement) => text(root.querySelector('[data-testid="folder-chosen"]'));

describe('FolderPathField', () => {
  const picks: [string, () => Promise<string | null>, boolean][] = [
    ['a new folder turns to editing', async () => '/data/Alpha', true],
    ['the folder in use stays idle', async () => CURRENT, false],
    ['a cancelled dialog stays idle', async () => null, false],
    ['a failing dialog stays idle', async () => Promise.reject('no dialog'), false],
  ];
  it.each(picks)('%s', async (_n, pick, editing) => {
    const { m, starts } = await field(pick);
    await click(buttonByText(m.container, 'Change'));
    await flush();
    expect(starts).toEqual([CURRENT]);
    expect(!!m.container.querySelector('[data-testid="folder-chosen"]')).toBe(editing);
    expect(text(m.container)).toContain('A note.');
  });

  it('reads "Opening…" while the dialog is open and ignores a second press', async () => {
    const dialog = deferred<string | null>();
    const { m, starts } = await field(() => dialog.promise);
    await click(buttonByText(m.container, 'Change'));
    const opening = buttonByText(m.container, 'Opening…')!;
    expect(opening.disabled).toBe(true);
    await click(opening);
    expect(starts).toHaveLength(1);
    await act(async () => dialog.resolve(null));
    expect(value(m.container)).toBe(CURRENT);
  });

  it('a second pick of the folder in use keeps the earlier choice', async () => {
    const answers = ['/data/Alpha', CURRENT];
    const { m, starts } = await field(async () => answers.shift() ?? null);
    await click(buttonByText(m.container, 'Change'));
    await flush();
    await click(buttonByText(m.container, 'Choose a different folder'));
    await flush();
    expect(starts).toEqual([CURRENT, CURRENT]);
    expect(chosen(m.container)).toBe('/data/Alpha');
  });

  it('Cancel drops the choice without saving', async () => {
    const { m, saved } = await field(async () => '/data/Alpha');
    await click(buttonByText(m.container, 'Change'));
    await flush();
    await click(buttonByText(m.container, 'Cancel'));
    expect(saved).toEqual([]);
    expect(value(m.container)).toBe(CURRENT);
  });

  const saves: [string, () => Promise<unknown>, boolean, string | null][] = [
    ['a saved folder goes back to idle', async () => {}, false, null],
    ['a failed save keeps the choice and says why', async () => Promise.reject(new Error('That folder is taken.')), true, 'That folder is taken.'],
    ['a failure without a message says the folder was not saved', async () => Promise.reject(new Error('')), true, 'The folder could not be saved.'],
  ];
  it.each(saves)('%s', async (_n, onSave, editing, alert) => {
    const { m, saved } = await field(async () => '/data/Alpha', onSave);
    await click(buttonByText(m.container, 'Change'));
    await flush();
    await click(buttonByText(m.container, 'Save'));
    await flush();
    expect(saved).toEqual(['/data/Alpha']);
    expect(!!m.container.querySelector('[data-testid="folder-chosen"]')).toBe(editing);
    expect(buttonByText(m.container, 'Saving...')).toBeUndefined();
    expect(m.container.querySelector('[role="alert"]')?.textContent ?? null).toBe(alert);
  });
});
