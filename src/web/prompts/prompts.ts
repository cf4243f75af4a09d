// Plain-text briefs for coding agents that build apps for a workspace. They
// name the production service on purpose, not the server this client talks
// to: a prompt is pasted into an agent somewhere else, and the guide and the
// tool live on the public service.

import { PRODUCTION_ORIGIN } from '../auth/desktop-session.ts';
import { APP_NAME } from '../../shared/app-install.ts';

export const APP_GUIDE_URL = PRODUCTION_ORIGIN + '/llms.txt';
export const PROMPT_TOOL_URL = PRODUCTION_ORIGIN + '/tq.mjs';
/** An imaginary API, only to show the form of the manifest's "hosts". */
export const EXAMPLE_HOST_ORIGIN = 'https://api.example.com';

export function appRequirements(): string[] {
  return [
    'Requirements:',
    '- Read the app guide first: ' + APP_GUIDE_URL,
    '- Persist data through the injected window.tq API (await window.tq.ready first).',
    "- Paths are relative to the app's own data folder, so use names like 'items.jsonl'.",
    '- Store data as JSONL (one record per line) or plaintext, never one big JSON blob:',
    '  sync is character-level and merges best on small, line-oriented files.',
    '- NEVER use window.confirm/prompt/alert: the sandbox has no modals and the runtime',
    '  THROWS on them. Build in-app dialogs for confirmations and text input.',
    '- If the app has multiple views, report them with tq.setLocation(path, {push}) and',
    '  restore via tq.onLocation(cb), so refresh/deep links/back-forward work (see guide).',
    '- Link to the outside world with plain <a href>, and the runtime routes it through the',
    '  shell (new browser tab on web, system browser on desktop). http/https/mailto only.',
    '  Where there is no anchor to click, call tq.openExternal(url).',
    '- Ship UNMINIFIED output (in Vite: build.minify = false). The published bytes ARE what',
    '  someone forks later, and a bundled blob can be run but not read, fixed, or continued.',
    '- Include an inline manifest and a Markdown readme (see the guide).',
  ];
}

export function buildAppPrompt(workspaceName: string, appName?: string | null): string {
  const display = (appName ?? '').trim() || '<app name>';
  const cmd = APP_NAME.test(display) ? display : '<app-name>';
  return [
    `Build a Tovrin app called "${display}" in the workspace "${workspaceName}".`,
    '',
    ...appRequirements(),
    `- If the app talks to any network host, list every origin in the manifest's "hosts"`,
    `  (e.g. ["${EXAMPLE_HOST_ORIGIN}"]). The sandbox admits exactly those, nothing else,`,
    '  and the list is shown to anyone who forks the app.',
    '- No version number is needed anywhere. A version is chosen when the app is SAVED.',
    '',
    'You need an agent seat for that workspace: the owner creates one under',
    'Settings → People → Agent seats and hands you the credential. Save it once:',
    '',
    '  curl -fsSLo ~/.tovrin/tq.mjs --create-dirs ' + PROMPT_TOOL_URL,
    "  alias tq='node ~/.tovrin/tq.mjs'",
    '  tq seat add <credential>',
    '',
    'Then, with the app built in a local folder (tq.json + index.html, or a single',
    'index.html with an inline manifest):',
    '',
    `  tq app create ${cmd}` + ' '.repeat(10) + '# skip if the app already exists',
    `  tq app draft ${cmd}` + ' '.repeat(11) + '# open its working version',
    `  tq app draft push ${cmd} <dir>`,
    `  tq app url ${cmd} --version draft`,
    '',
    'Open that URL and check the app actually works before going further. Push again as',
    'many times as you need. A push replaces the whole draft, so a file you leave out is',
    'a file the draft no longer has.',
    '',
    'When it is right:',
    '',
    `  tq app save ${cmd}` + ' '.repeat(12) + '# freezes the draft as a version; that is what opens',
    '',
    `Saving does not publish it. \`tq app versions ${cmd}\` shows the stack at any point.`,
  ].join('\n');
}

export function singleFileAppPrompt(): string {
  return [
    'Build a Tovrin app as a single, self-contained index.html.',
    '',
    'Read the app guide first: ' + APP_GUIDE_URL,
    '',
    'Requirements:',
    '- ONE index.html. No build step, no frameworks required, no external network requests.',
    '- Include an inline manifest in the <head>:',
    '  <script type="application/tq+json">',
    '  {"name":"my-app","version":"1.0.0","displayName":"My App","icon":{"kind":"lucide","value":"notebook"}}',
    '  </script>',
    '- Icon: a built-in line icon like {"kind":"lucide","value":"notebook"}, or a custom',
    '  {"kind":"svg","value":"<svg …>"} mark: one color, Lucide weight (no emoji). See the guide.',
    '- Persist data with the injected window.tq API (no imports needed):',
    '  await window.tq.ready, then tq.readFile(path), tq.writeFile(path, text),',
    '  tq.watch(path, cb), tq.listFiles().',
    "- Paths are relative to your app's own private data folder, so just use names like",
    "  'items.jsonl' or 'v1/notes.jsonl'. Do NOT hardcode a '_tqApps/.../data/' prefix;",
    '  the runtime scopes you to your own folder automatically.',
    '- Store data as JSONL (one record per line) or a plaintext file, never one big JSON blob',
    '  (the underlying sync is character-level and merges best on small, line-oriented files).',
    '- Demo seed: when window.tq.mode === "demo" AND the workspace is empty',
    '  (tq.listFiles() returns []), write a few realistic sample records on startup so the',
    "  gallery's live demo isn't blank. Skip seeding in a normal session.",
    '- README: include an inline Markdown readme in the <head>, which renders on the',
    "  app's gallery page:",
    '  <script type="text/markdown" id="tq-readme">',
    '  # My App\\n\\nWhat it does, how to use it, and which plaintext files it writes',
    '  (e.g. one JSONL record per item under v1/).',
    '  </script>',
    '',
    'The app should: <describe what you want it to do>.',
  ].join('\n');
}
