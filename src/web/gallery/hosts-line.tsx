// One line naming the network origins an app may reach, shown wherever an
// app is about to land or change or is shown: the fork dialog, publishing,
// upstream, the add-app dialog, the app page and its versions.

import { Globe, ShieldCheck } from 'lucide-react';
import { hostLabel } from '../../shared/app-scope.ts';

export const NO_HOSTS_TEXT = 'Talks to nothing outside your workspace';

export function hostsSentence(hosts: readonly string[] | null | undefined): string {
  if (!hosts || hosts.length === 0) return NO_HOSTS_TEXT;
  return 'Talks to ' + hosts.map(hostLabel).join(', ');
}

export function HostsLine({ hosts, className, emphasize }: { hosts?: readonly string[] | null; className?: string; emphasize?: boolean }) {
  const size = emphasize ? 15 : 12;
  const font = emphasize ? 'var(--tq-fz-ui) var(--tq-sans)' : 'var(--tq-fz-meta, 12px) var(--tq-sans)';
  const style = { display: 'inline-flex', alignItems: 'center', gap: 6, flexWrap: 'wrap', font } as const;
  const classes = ['tq-hosts-line', className].filter(Boolean).join(' ');
  if (!hosts || hosts.length === 0) {
    return (
      <span className={classes} title={NO_HOSTS_TEXT} style={{ ...style, color: 'var(--tq-fg-3, var(--tq-fg-2))' }} data-hosts-line="">
        <ShieldCheck size={size} aria-hidden="true" />
        {NO_HOSTS_TEXT}
      </span>
    );
  }
  return (
    <span className={classes} title={hostsSentence(hosts)} style={style} data-hosts-line="">
      <Globe size={size} aria-hidden="true" />
      <span>
        Talks to{' '}
        {hosts.map((h, i) => (
          <span key={h}>
            {i > 0 && ', '}
            <code>{hostLabel(h)}</code>
          </span>
        ))}
      </span>
    </span>
  );
}
