// A canned answer of the kind the API client's fetch returns, for tests that
// stand in for the service.

import type { FetchResponse } from '../lib/api.ts';

export function jsonResponse(status: number, body: unknown = {}): FetchResponse {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  return {
    ok: status >= 200 && status < 300,
    status,
    text: async () => text,
    json: async () => JSON.parse(text),
    blob: async () => new Blob([text]),
    arrayBuffer: async () => new TextEncoder().encode(text).buffer as ArrayBuffer,
  };
}
