// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter } from 'react-router';
import { NewWorkspaceForm } from './NewWorkspacePage.tsx';

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = '';
});

function mount(create: (name: string) => Promise<string>) {
  const host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  act(() =>
    root!.render(
      <MemoryRouter>
        <NewWorkspaceForm create={create} />
      </MemoryRouter>,
    ),
  );
  return host;
}

function type(input: HTMLInputElement, value: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

describe('the new workspace form', () => {
  it('shows the limit and the service\'s reason beside the field, and stays editable', async () => {
    const asked: string[] = [];
    const host = mount(async (name) => {
      asked.push(name);
      throw new Error('name must be at most 100 characters');
    });
    const input = host.querySelector<HTMLInputElement>('#ws-name')!;
    type(input, 'n'.repeat(120));
    expect(host.querySelector('#ws-name-error')?.textContent).toBe('A workspace name holds at most 100 characters; this one has 120.');
    await act(async () => host.querySelector('form')!.requestSubmit());
    expect(asked).toEqual(['n'.repeat(120)]);
    expect(host.querySelector('#ws-name-error')?.textContent).toBe(
      'A workspace name holds at most 100 characters; this one has 120. name must be at most 100 characters',
    );
    expect(input.getAttribute('aria-invalid')).toBe('true');
    expect(host.querySelector<HTMLButtonElement>('button[type="submit"]')!.disabled).toBe(false);
    type(input, 'Short');
    expect(host.querySelector('#ws-name-error')).toBeNull();
  });
});
