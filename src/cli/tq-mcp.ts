// The MCP server: JSON-RPC 2.0, one message per line on stdin and stdout. It
// offers the tool's ops as seventeen tools and runs each call through
// `runOp`, in seat mode or against the desktop, chosen once at start-up.
import { fieldsOf, openSeatSession, runOp, type LoopbackFn, type OpSession, type Target } from './ops.ts';
import { resolveSeat, type ChosenSeat } from './seat-store.ts';
import { loopbackCall } from './loopback.ts';
import { initCrypto } from '../shared/crypto.ts';

const WORKSPACE_PROP = {
  type: 'string',
  description: 'Target workspace id or name (from tq_workspaces). Loopback mode only; a seat is bound to one workspace.',
};
const str = (description?: string) => (description ? { type: 'string', description } : { type: 'string' });

interface ToolDef {
  name: string;
  description: string;
  inputSchema: { type: 'object'; properties: Record<string, unknown>; required?: string[] };
}

function tool(name: string, description: string, properties: Record<string, unknown>, required?: string[]): ToolDef {
  const inputSchema: ToolDef['inputSchema'] = { type: 'object', properties };
  if (required?.length) inputSchema.required = required;
  return { name, description, inputSchema };
}

export const TOOLS: ToolDef[] = [
  tool('tq_workspaces', 'List the workspaces this agent can see, and which one is attached.', {}),
  tool('tq_status', 'The target workspace: id, name, file count (and the seat identity in seat mode).', {
    workspace: WORKSPACE_PROP,
  }),
  tool('tq_list', 'List every file path in the workspace.', { workspace: WORKSPACE_PROP }),
  tool('tq_read', 'Read a text file (app code, READMEs and data files included).', { workspace: WORKSPACE_PROP, path: str() }, ['path']),
  tool(
    'tq_write',
    'Create or overwrite a text file. Not for app code or install records.',
    { workspace: WORKSPACE_PROP, path: str(), content: str() },
    ['path', 'content'],
  ),
  tool('tq_rm', 'Delete a file.', { workspace: WORKSPACE_PROP, path: str() }, ['path']),
  tool('tq_mv', 'Rename or move a file.', { workspace: WORKSPACE_PROP, from: str(), to: str() }, ['from', 'to']),
  tool(
    'tq_app_ls',
    'Every app in this workspace: its install-folder name, what version it opens, whether a draft is already going, and the gallery listing it publishes to. Read this before pushing, so a rebuild lands on the app that already holds the data rather than beside it.',
    {},
  ),
  tool(
    'tq_app_create',
    'Create an app with no versions and an empty draft. It appears in the workspace immediately; write its first version with tq_app_draft_push. Returns the URL to open it.',
    { name: str('Install-folder name, e.g. "reading-log".'), displayName: str('Title shown to people.') },
    ['name'],
  ),
  tool(
    'tq_app_fork',
    'Fork an app into this workspace. Give `from` as @handle/slug to take one from the public gallery at the version you take: the bytes are copied in and it runs from here afterwards, whatever happens upstream. Give `from` as the name of an app already here, with `as`, to copy it under a new name; its DATA does not come with it, because a copy is a new app.',
    {
      from: str('@handle/slug, or an app in this workspace.'),
      as: str('Install-folder name for the copy.'),
      version: str('Gallery version to take (default: current).'),
    },
    ['from'],
  ),
  tool(
    'tq_app_draft',
    "Open an app's working version. If the last draft was saved, this starts a new one from the newest saved version so you continue from what is live. The app's data is copied into a scratch folder the draft writes instead of the real files; pass noData to skip that copy.",
    { name: str(), noData: { type: 'boolean', description: 'Run the draft against the real data instead of a copy.' } },
    ['name'],
  ),
  tool(
    'tq_app_draft_push',
    "Write a local folder into the app's draft (tq.json + index.html, or a single index.html with an inline application/tq+json manifest). WHOLE-BUNDLE: what you push IS the draft, so a file you leave out is deleted from it. No version number is needed, because the number is chosen when the draft is saved.",
    { name: str(), dir: str('Absolute path to the app folder.') },
    ['name', 'dir'],
  ),
  tool(
    'tq_app_draft_ls',
    "The draft's files, the hosts it declares, and what differs from the version it would land on top of (added, changed, removed, and any newly requested network host).",
    { name: str() },
    ['name'],
  ),
  tool(
    'tq_app_draft_discard',
    "Throw the app's draft and its scratch data away. Saved versions are untouched.",
    { name: str() },
    ['name'],
  ),
  tool(
    'tq_app_save',
    'Freeze the draft as a numbered version. It becomes the newest, and the newest is what the app opens, so there is nothing to activate. The draft is spent and its copy of the data is discarded. Defaults to a patch bump. This does NOT publish.',
    { name: str(), version: str('Semver, e.g. 0.2.0. Default: a patch bump.') },
    ['name'],
  ),
  tool(
    'tq_app_versions',
    'Every version of an app, newest first, with its size, the hosts it declares, whether it is in the gallery, and which one a fork gets. Includes the draft if one is open.',
    { name: str() },
    ['name'],
  ),
  tool(
    'tq_app_url',
    "The link that opens the app in a browser. Pass version 'draft' for the working version. This is how you show someone what you built.",
    { name: str(), version: str() },
    ['name'],
  ),
];

export const OP: Record<string, string> = {
  tq_workspaces: 'workspaces',
  tq_status: 'status',
  tq_list: 'list',
  tq_read: 'read',
  tq_write: 'write',
  tq_rm: 'rm',
  tq_mv: 'mv',
  tq_app_ls: 'app-ls',
  tq_app_create: 'app-create',
  tq_app_fork: 'app-fork',
  tq_app_draft: 'app-draft-open',
  tq_app_draft_push: 'app-draft-push',
  tq_app_draft_ls: 'app-draft-ls',
  tq_app_draft_discard: 'app-draft-discard',
  tq_app_save: 'app-save',
  tq_app_versions: 'app-versions',
  tq_app_url: 'app-url',
};

export const DEFAULT_PROTOCOL_VERSION = '2024-11-05';

export interface McpDeps {
  /** Writes one answer line (without its newline). */
  write(line: string): void;
  loopback?: LoopbackFn;
  seatSession?: (seat: ChosenSeat) => OpSession;
}

interface StartedTarget {
  target: Target;
  seat: ChosenSeat | null;
}

export function createMcpServer(deps: McpDeps) {
  const loopback = deps.loopback ?? ((op, args) => loopbackCall(op, args));
  // The seat choice happens once; a seat that does not decode leaves the
  // server in loopback mode, silently, since stderr is not ours to write.
  const startup: Promise<StartedTarget> = (async () => {
    await initCrypto();
    let seat: ChosenSeat | null = null;
    try {
      seat = resolveSeat();
    } catch {
      seat = null;
    }
    const target: Target = seat ? { mode: 'seat', seatName: seat.name, cred: seat.cred } : { mode: 'loopback' };
    return { target, seat };
  })();
  startup.catch(() => {});
  let session: OpSession | null = null;
  const inFlight = new Set<Promise<void>>();

  function answer(id: unknown, result: unknown) {
    deps.write(JSON.stringify({ jsonrpc: '2.0', id, result }));
  }

  function toolResult(text: string, isError: boolean) {
    return isError ? { content: [{ type: 'text', text }], isError: true } : { content: [{ type: 'text', text }] };
  }

  async function callTool(params: unknown) {
    const { name, arguments: given } = fieldsOf(params);
    const op = typeof name === 'string' && Object.hasOwn(OP, name) ? OP[name] : undefined;
    if (!op) return toolResult(`unknown tool: ${name ?? ''}`, true);
    try {
      const { target, seat } = await startup;
      if (target.mode === 'seat' && !session) session = (deps.seatSession ?? ((s) => openSeatSession(s.cred)))(seat!);
      const args = given ?? {};
      if (typeof args !== 'object' || Array.isArray(args)) return toolResult('error: the arguments must be an object', true);
      const result = await runOp(target, session, op, fieldsOf(args), loopback);
      return toolResult(JSON.stringify(result, null, 2), false);
    } catch (err) {
      return toolResult(`error: ${err instanceof Error ? err.message : String(err)}`, true);
    }
  }

  function handleLine(raw: string): void {
    const text = raw.trim();
    if (!text) return;
    let msg: unknown;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
    const { id, method, params } = msg as { id?: unknown; method?: unknown; params?: unknown };
    // A failed start-up is reported by each tool call; nothing else may wait on it.
    if (id === undefined || id === null) return;
    switch (method) {
      case 'initialize': {
        const asked = fieldsOf(params).protocolVersion;
        answer(id, {
          protocolVersion: typeof asked === 'string' && asked ? asked : DEFAULT_PROTOCOL_VERSION,
          capabilities: { tools: {} },
          serverInfo: { name: 'tovrin', version: '0.2.0' },
        });
        return;
      }
      case 'ping':
        answer(id, {});
        return;
      case 'tools/list':
        answer(id, { tools: TOOLS });
        return;
      case 'tools/call': {
        const call = callTool(params).then((result) => answer(id, result));
        inFlight.add(call);
        call.finally(() => inFlight.delete(call));
        return;
      }
      default:
        deps.write(JSON.stringify({ jsonrpc: '2.0', id, error: { code: -32601, message: `method not found: ${method}` } }));
    }
  }

  /** Input has ended: seat mode ends its session, loopback mode lets running calls answer. */
  async function close(): Promise<void> {
    if (session) {
      try {
        await session.end();
      } catch {
        // nothing more can be reported once input is gone
      }
      return;
    }
    while (inFlight.size) await Promise.allSettled([...inFlight]);
  }

  return { handleLine, close };
}
