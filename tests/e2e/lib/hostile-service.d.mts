// Types of the lying service, for the TypeScript tests that stand it in front of the real one.
export interface RestCall {
  method: string;
  path: string;
  status: number;
  // The parsed answer as the service sent it; a hook returns its replacement.
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  json: any;
}

export interface FrameMessage {
  dir: 'up' | 'down';
  workspaceId: string;
  data: Buffer;
}

export interface HostileService {
  url: string;
  port: number;
  rest(hook: (call: RestCall) => unknown): () => void;
  frames(hook: (msg: FrameMessage) => undefined | null | Buffer | Buffer[]): () => void;
  inject(workspaceId: string, data: Buffer): number;
  sockets(workspaceId?: string): number;
  log: { dir: string; workspaceId: string; size: number; kind: number }[];
  stop(): Promise<void>;
}

export function startHostileService(svc: { url: string }): Promise<HostileService>;
