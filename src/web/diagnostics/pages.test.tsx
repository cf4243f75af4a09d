// @vitest-environment jsdom
import { act } from 'react';
import { renderedPerTest } from '../test-utils/react-host.ts';
import * as Y from 'yjs';
import { describe, expect, it } from 'vitest';
import { MemoryRouter } from 'react-router';
import { DiagnosticsLinks } from './DiagnosticsLinks.tsx';
import { E2eeVerifyPage } from './E2eeVerifyPage.tsx';
import { SyncDiagnosticsPage } from './SyncDiagnosticsPage.tsx';
import type { SelfTest, TestResult } from './self-test.ts';

const dom = renderedPerTest();
const render = dom.render;
const text = () => dom.host!.textContent ?? '';
const click = async (label: string) => {
  const b = [...dom.host!.querySelectorAll('button')].find((x) => x.textContent === label);
  if (!b) throw new Error('no button ' + label);
  await act(async () => {
    b.click();
    for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  });
};

const check = (id: string, layer: SelfTest['layer'], outcome: TestResult | Error, heavy = false): SelfTest => ({
  id,
  audit: ['A'],
  title: 'Title ' + id,
  layer,
  heavy,
  run: async () => {
    if (outcome instanceof Error) throw outcome;
    return outcome;
  },
});

const CHECKS = [
  check('c1', 'crypto', { status: 'pass', detail: 'good' }),
  check('c2', 'crypto', new Error('boom')),
  check('a1', 'access', { status: 'warn', detail: 'skipped' }),
  check('s1', 'sync', { status: 'fail', detail: 'bad' }),
  check('s2', 'sync', { status: 'pass', detail: 'never in run all' }, true),
];

const workspace = { id: 'ws1', name: 'Notes' };

describe('the self-test page', () => {
  it.each([
    { name: 'without superAdmin', user: { id: 'u', superAdmin: false } },
    { name: 'signed out', user: null },
  ])('shows "Not available." $name', ({ user }) => {
    render(<E2eeVerifyPage workspace={workspace} currentUser={user} checks={CHECKS} />);
    expect(text()).toBe('Not available.');
  });

  it('runs all but the heavy checks and counts them', async () => {
    render(<E2eeVerifyPage workspace={workspace} currentUser={{ id: 'u', superAdmin: true }} checks={CHECKS} />);
    for (const title of ['Crypto self-tests', 'Server access control', 'Live encrypted sync']) expect(text()).toContain(title);
    await click('Run all');
    expect(dom.host!.querySelector('[data-testid=verify-counts]')!.textContent).toBe('4 run · 2 failed · 1 passed · 1 skipped');
    const log = dom.host!.querySelector('[data-testid=diag-log]')!.textContent!;
    expect(log).toContain('=== Running 4 checks (heavy checks excluded) ===');
    expect(log).toContain('Title c2 [A] — boom');
    expect(log).toContain('=== Done: 1 passed, 2 failed, 1 skipped ===');
    expect(dom.host!.querySelector('[data-check=s2]')!.textContent).toContain('—');
  });

  it('runs one check on its own', async () => {
    render(<E2eeVerifyPage workspace={workspace} currentUser={{ superAdmin: true }} checks={CHECKS} />);
    const row = dom.host!.querySelector('[data-check=s2]')!;
    await act(async () => {
      (row.querySelector('button') as HTMLButtonElement).click();
      for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
    });
    expect(row.textContent).toContain('PASS');
    expect(dom.host!.querySelector('[data-testid=verify-counts]')!.textContent).toBe('1 run · 0 failed · 1 passed · 0 skipped');
  });

  it('says the access and sync checks skip on a local workspace', () => {
    render(<E2eeVerifyPage workspace={{ id: 'l1', ownerId: 'local' }} currentUser={{ superAdmin: true }} checks={CHECKS} />);
    expect(text()).toContain('This is a local workspace: its access and sync checks will skip.');
  });
});

describe('the sync panel page', () => {
  const sync = (connected: boolean) => {
    const doc = new Y.Doc();
    doc.getMap('fileMeta').set('_tq/x', new Y.Map());
    doc.getMap('fileMeta').set('notes/a.md', new Y.Map());
    return {
      connected,
      doc,
      peers: [],
      awareness: null,
      subscribeFile: () => new Y.Doc().getText('content'),
      unsubscribeFile: () => {},
      getFilePaths: () => [...doc.getMap('fileMeta').keys()],
    };
  };
  const files = { writeFile: async () => {} };

  it.each([
    { role: 'owner', shown: true },
    { role: 'member', shown: true },
    { role: 'viewer', shown: false },
    { role: undefined, shown: false },
  ])('role $role sees the panel: $shown', ({ role, shown }) => {
    render(<SyncDiagnosticsPage workspace={{ ...workspace, role }} sync={sync(true)} files={files} />);
    if (shown) expect(dom.host!.querySelector('h2')!.textContent).toBe('Sync Diagnostics');
    else expect(text()).toBe('Not available.');
  });

  it.each([[true, 'Connected'], [false, 'Disconnected']])('connected %s shows %s and presets the path', (connected, badge) => {
    render(<SyncDiagnosticsPage workspace={{ ...workspace, role: 'member' }} sync={sync(connected)} files={files} isLocal />);
    expect(dom.host!.querySelector('[data-testid=diag-badge]')!.textContent).toBe(badge);
    expect((dom.host!.querySelector('input') as HTMLInputElement).value).toBe('notes/a.md');
  });
});

describe('the header links', () => {
  it.each([
    { user: { superAdmin: true }, role: 'member', hrefs: ['/w/ws1/diagnostics', '/w/ws1/e2ee-test', '/w/ws1/e2ee-verify'] },
    { user: { superAdmin: true }, role: 'viewer', hrefs: ['/w/ws1/e2ee-test', '/w/ws1/e2ee-verify'] },
    { user: { superAdmin: false }, role: 'owner', hrefs: [] },
  ])('superAdmin $user.superAdmin with role $role', ({ user, role, hrefs }) => {
    render(
      <MemoryRouter>
        <DiagnosticsLinks currentUser={user} workspace={{ id: 'ws1', role }} />
      </MemoryRouter>,
    );
    expect([...dom.host!.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual(hrefs);
  });
});
