// The service HTTP helper of seat mode: every REST call of a seat session goes
// through it, so the seat's bearer token is added in one place and refusals
// become errors with one message form ("<status>: <body>").

type FetchFn = (input: string, init?: RequestInit) => Promise<Response>;

export class HttpError extends Error {
  readonly status: number;
  readonly body: string;
  constructor(status: number, body: string) {
    super(`${status}: ${body}`);
    this.name = 'HttpError';
    this.status = status;
    this.body = body;
  }
}

export interface Http {
  api: string;
  fetch(path: string, init?: RequestInit): Promise<Response>;
  json<T = unknown>(path: string, init?: RequestInit): Promise<T>;
}

export function makeHttp(opts: { api: string; token: string; fetch?: FetchFn }): Http {
  const api = opts.api.endsWith('/') ? opts.api.slice(0, -1) : opts.api;
  const doFetch: FetchFn = opts.fetch ?? ((input, init) => fetch(input, init));

  function request(path: string, init: RequestInit = {}): Promise<Response> {
    // Upload and download addresses handed out by the service are whole URLs
    // to a storage host: the seat's token must never travel there.
    if (path.startsWith('http')) return doFetch(path, init);
    const headers = new Headers(init.headers);
    headers.set('authorization', `Bearer ${opts.token}`);
    return doFetch(api + path, { ...init, headers });
  }

  return {
    api,
    fetch: request,
    async json(path, init) {
      const res = await request(path, init);
      if (res.status >= 200 && res.status <= 299) return res.json();
      let text = '';
      try {
        text = await res.text();
      } catch {
        text = '';
      }
      throw new HttpError(res.status, text);
    },
  };
}

export function jsonBody(value: unknown): RequestInit {
  return { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(value) };
}
