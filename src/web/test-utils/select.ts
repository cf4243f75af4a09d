// Driving the client's drop-down choice control in a component test: open it
// by its accessible name, then press the option with the given label.

import { act } from 'react';

export function selectTrigger(root: ParentNode, ariaLabel: string): HTMLButtonElement | null {
  return root.querySelector<HTMLButtonElement>(`button[aria-haspopup="listbox"][aria-label="${ariaLabel}"]`);
}

/** The labels of the options, as the open list shows them. */
export function optionLabels(root: ParentNode, ariaLabel: string): string[] {
  const trigger = selectTrigger(root, ariaLabel);
  if (!trigger) throw new Error('no select ' + ariaLabel);
  act(() => trigger.click());
  const labels = [...document.querySelectorAll('[role=option]')].map((o) => o.textContent!.trim());
  act(() => trigger.click());
  return labels;
}

export async function pickOption(root: ParentNode, ariaLabel: string, label: string): Promise<void> {
  const trigger = selectTrigger(root, ariaLabel);
  if (!trigger) throw new Error('no select ' + ariaLabel);
  act(() => trigger.click());
  const option = [...document.querySelectorAll<HTMLButtonElement>('[role=option]')].find((o) => o.textContent!.trim() === label);
  if (!option) throw new Error(`no option ${label} in ${ariaLabel}`);
  await act(async () => option.click());
}
