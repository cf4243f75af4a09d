// The texts an admin hands to an agent with a new seat: the seat file (a
// Markdown hand-over that holds the credential and the set-up commands), the
// two install lines and the first thing to tell the agent. The credential
// itself is encoded by the shared codec the tools decode with.

import { seatSlug } from '../../shared/agent-seat.ts';

export { encodeAgentCredential, seatSlug } from '../../shared/agent-seat.ts';

export const SEAT_PROMPT = 'Set yourself up with the Tovrin seat in this file, then list the workspace and tell me what is in it.';

/** The service address a seat is told to use: the configured server, else the page's own origin. */
export function seatApiBase(serverUrl: string | null | undefined, origin: string): string {
  return serverUrl && serverUrl.trim() ? serverUrl : origin;
}

export function seatFileName(workspaceName: string, seatName: string): string {
  return `tovrin-seat-${seatSlug(workspaceName)}-${seatSlug(seatName)}.md`;
}

// The credential is single-quoted in the CLI line because a shell would read
// nothing special in base64url anyway; the quotes keep a pasted line intact.
export function cliInstallLine(api: string, credential: string, seatName: string): string {
  return `curl -fsSLo ~/.tovrin/tq.mjs --create-dirs ${api}/tq.mjs && node ~/.tovrin/tq.mjs seat add '${credential}' --name ${seatSlug(seatName)}`;
}

export function mcpInstallLine(api: string, credential: string): string {
  return `curl -fsSLo ~/.tovrin/tq-mcp.mjs --create-dirs ${api}/tq-mcp.mjs && claude mcp add tovrin -e TQ_SEAT=${credential} -- node ~/.tovrin/tq-mcp.mjs`;
}

export function stripOneSlash(api: string): string {
  return api.endsWith('/') ? api.slice(0, -1) : api;
}

export interface SeatFileInput {
  seatName: string;
  workspaceName: string;
  workspaceId: string;
  api: string;
  credential: string;
  issuedAt: Date;
}

const FENCE = '```';

export function buildSeatFile(input: SeatFileInput): string {
  const api = stripOneSlash(input.api);
  const { seatName, workspaceName, workspaceId, credential } = input;
  const lines = [
    `# Tovrin agent seat: ${seatName}`,
    '',
    `- Workspace: ${workspaceName} (\`${workspaceId}\`)`,
    `- Seat: ${seatName}`,
    `- Server: ${api}`,
    `- Issued: ${input.issuedAt.toISOString()}`,
    '',
    'This file is a key to that one workspace. Anyone holding it can read and write the',
    "workspace's files until the seat is revoked, so treat it like a password: give it to your",
    'agent, then delete the file. It is shown once and we keep no copy of it.',
    '',
    'The seat reaches this workspace\'s files and nothing else: not your other workspaces, not',
    'the people in them. You can revoke it any time from People, under Agent',
    'seats, and it stops working immediately.',
    '',
    '## The credential',
    '',
    FENCE,
    credential,
    FENCE,
    '',
    '## Setting it up',
    '',
    'Either of these is enough. Pick whichever the agent uses.',
    '',
    '### A terminal agent, through the tq CLI',
    '',
    FENCE + 'sh',
    cliInstallLine(api, credential, seatName),
    FENCE,
    '',
    'Then `tq ls`, `tq read notes/todo.md`, `tq write notes/todo.md`,',
    '`tq app ls`, `tq app draft push <app> ./my-app`. Run `tq` with no arguments for',
    'everything it can do.',
    '',
    '### Claude Code, through MCP',
    '',
    FENCE + 'sh',
    mcpInstallLine(api, credential),
    FENCE,
    '',
    'Claude Code then has Tovrin tools in that project, with no other setup.',
    '',
    '## What to tell your agent',
    '',
    'Hand over this file and say something like:',
    '',
    `> ${SEAT_PROMPT} From here on, keep your notes and any data you produce in that`,
    '> workspace instead of in local files.',
    '',
    'Everything the seat writes is encrypted on its side, signed as this seat, and appears on',
    'your devices and for everyone in the workspace within seconds. The files stay plain text,',
    'so what it writes is readable with or without the agent.',
  ];
  return lines.map((l) => l + '\n').join('');
}

/** How long ago a time stamp was, in the seat list's short form. */
export function timeAgo(time: string | number | Date, now: number = Date.now()): string {
  const t = time instanceof Date ? time.getTime() : new Date(time).getTime();
  const m = Math.round((now - t) / 60_000);
  if (m < 1) return 'just now';
  if (m < 60) return `${m} min ago`;
  const h = Math.round(m / 60);
  if (h < 48) return `${h} h ago`;
  return `${Math.round(h / 24)} d ago`;
}
