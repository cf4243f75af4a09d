// Every REST call of the desktop client leaves through the shell's HTTP
// plugin: the page's own fetch would be a cross-origin request from the
// program's custom scheme, and the host also enforces its HTTP scope there.
// Bodies that are not text travel through the shell's same-origin body route,
// because the IPC channel carries strings only.

import { invoke } from '../lib/host';
import type { FetchFn, FetchResponse, RequestOptions } from '../lib/api';

interface PluginAnswer {
  status: number;
  statusText?: string;
  url?: string;
  headers?: [string, string][];
  bodyB64?: string;
  bodyUrl?: string;
}

type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
type PageFetch = (url: string, init?: RequestInit) => Promise<Response>;

function headerPairs(h: RequestOptions['headers']): [string, string][] {
  if (!h) return [];
  if (typeof Headers !== 'undefined' && h instanceof Headers) {
    const out: [string, string][] = [];
    h.forEach((v, k) => out.push([k, v]));
    return out;
  }
  if (Array.isArray(h)) return h.map(([k, v]) => [String(k), String(v)]);
  return Object.entries(h).map(([k, v]) => [k, String(v)]);
}

function base64ToBytes(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

const NULL_BODY_STATUS = new Set([101, 103, 204, 205, 304]);

let nextRid = 1;

export function httpPluginFetch(call: Invoke = invoke, pageFetch: PageFetch = (u, i) => fetch(u, i)): FetchFn {
  return async (url: string, options: RequestOptions = {}): Promise<FetchResponse> => {
    const args: Record<string, unknown> = {
      url,
      method: (options.method ?? 'GET').toUpperCase(),
      headers: headerPairs(options.headers),
      responseBody: 'url',
    };
    const body = options.body;
    if (typeof body === 'string') {
      args.body = body;
    } else if (body !== undefined && body !== null) {
      const res = await pageFetch('/__tq/http/body', { method: 'POST', body: body as BodyInit });
      if (!res.ok) throw new Error(`Could not hand the request body to the shell (${res.status})`);
      args.bodyToken = await res.text();
    }

    const rid = nextRid++;
    args.rid = rid;
    const signal = options.signal;
    if (signal?.aborted) throw new DOMException('The request was aborted.', 'AbortError');
    const onAbort = () => void call('plugin:http|fetch_cancel', { rid }).catch(() => {});
    signal?.addEventListener('abort', onAbort, { once: true });
    let answer: PluginAnswer;
    try {
      answer = (await call('plugin:http|fetch', args)) as PluginAnswer;
    } catch (e) {
      if (signal?.aborted) throw new DOMException('The request was aborted.', 'AbortError');
      // The plugin rejects with a bare text; callers expect an Error like fetch gives.
      throw e instanceof Error ? e : new TypeError(String(e));
    } finally {
      signal?.removeEventListener('abort', onAbort);
    }

    let bytes: ArrayBuffer | Uint8Array | null = null;
    if (answer.bodyUrl) bytes = await (await pageFetch(answer.bodyUrl)).arrayBuffer();
    else if (answer.bodyB64) bytes = base64ToBytes(answer.bodyB64);
    const headers = new Headers();
    for (const [k, v] of answer.headers ?? []) {
      try {
        headers.append(k, v);
      } catch {
        /* a header the page may not hold; the body still counts */
      }
    }
    const status = answer.status;
    return new Response(NULL_BODY_STATUS.has(status) ? null : (bytes as BodyInit | null) ?? '', {
      status,
      statusText: answer.statusText ?? '',
      headers,
    }) as unknown as FetchResponse;
  };
}
