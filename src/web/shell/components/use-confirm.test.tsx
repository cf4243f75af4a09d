// @vitest-environment jsdom
import { act, useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { buttonByText, cleanup, mount } from '../../settings/test-utils.tsx';
import { useConfirm, type ConfirmOptions } from './use-confirm.tsx';

afterEach(cleanup);

let ask: (o: ConfirmOptions) => Promise<boolean> = async () => false;
function Asker() {
  const { confirm, confirmDialog } = useConfirm();
  ask = confirm;
  return <div>{confirmDialog}</div>;
}

function track(p: Promise<boolean>) {
  const seen: boolean[] = [];
  void p.then((v) => seen.push(v));
  return seen;
}

const dialog = () => document.querySelector('[role="dialog"]');

describe('useConfirm', () => {
  const answers: [string, () => void, boolean][] = [
    ['the confirm button', () => buttonByText(dialog()!, 'Remove')!.click(), true],
    ['the cancel button', () => buttonByText(dialog()!, 'Keep')!.click(), false],
    ['Escape', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })), false],
    ['a click on the backdrop', () => document.querySelector('.tq-dialog-backdrop')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })), false],
  ];
  it.each(answers)('%s answers and closes', async (_n, act_, answer) => {
    await mount(<Asker />);
    let seen: boolean[] = [];
    await act(async () => {
      seen = track(ask({ title: 'Remove it?', body: 'Really.', confirmLabel: 'Remove', cancelLabel: 'Keep', tone: 'danger' }));
    });
    expect(dialog()?.textContent).toContain('Really.');
    await act(async () => act_());
    expect(seen).toEqual([answer]);
    expect(dialog()).toBeNull();
  });

  it('a new question replaces the open one, which answers no', async () => {
    await mount(<Asker />);
    let first: boolean[] = [];
    let second: boolean[] = [];
    await act(async () => {
      first = track(ask({ title: 'First?', confirmLabel: 'Yes' }));
    });
    await act(async () => {
      second = track(ask({ title: 'Second?', confirmLabel: 'Yes' }));
    });
    expect(first).toEqual([false]);
    expect(dialog()?.textContent).toContain('Second?');
    await act(async () => buttonByText(dialog()!, 'Yes')!.click());
    expect(first).toEqual([false]);
    expect(second).toEqual([true]);
  });

  it('a question still open when its owner goes answers no', async () => {
    let shown = true;
    let rerender: () => void = () => {};
    function Owner() {
      const [, set] = useState(0);
      rerender = () => set((n) => n + 1);
      return shown ? <Asker /> : null;
    }
    await mount(<Owner />);
    let seen: boolean[] = [];
    await act(async () => {
      seen = track(ask({ title: 'Leave?' }));
    });
    shown = false;
    await act(async () => rerender());
    expect(seen).toEqual([false]);
  });
});
