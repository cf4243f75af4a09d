import { describe, expect, it } from 'vitest';
import { HttpError, jsonBody, makeHttp } from './http.ts';

function recorder(status = 200, body = '{"ok":true}') {
  const calls: { url: string; init?: RequestInit }[] = [];
  const fetch = async (url: string, init?: RequestInit) => {
    calls.push({ url, init });
    return new Response(body, { status });
  };
  return { calls, fetch };
}

describe('service HTTP helper', () => {
  it('prefixes paths with the base and sets the seat token, replacing a caller header', async () => {
    const r = recorder();
    const http = makeHttp({ api: 'https://svc.example/', token: 'tqa_x', fetch: r.fetch });
    expect(http.api).toBe('https://svc.example');
    await http.json('/api/workspaces', { headers: { Authorization: 'Bearer other', 'x-keep': '1' } });
    const headers = new Headers(r.calls[0].init?.headers);
    expect(r.calls[0].url).toBe('https://svc.example/api/workspaces');
    expect(headers.get('authorization')).toBe('Bearer tqa_x');
    expect(headers.get('x-keep')).toBe('1');
  });

  it('sends whole URLs as they are, without the seat token', async () => {
    const r = recorder();
    const http = makeHttp({ api: 'https://svc.example', token: 'tqa_x', fetch: r.fetch });
    await http.fetch('https://blobs.example/upload?sig=1', { method: 'PUT', headers: { 'x-tq-sha256': 'ab' } });
    expect(r.calls[0].url).toBe('https://blobs.example/upload?sig=1');
    expect(new Headers(r.calls[0].init?.headers).get('authorization')).toBeNull();
  });

  it('fetch returns refusals as they come; json turns them into "<status>: <body>"', async () => {
    const r = recorder(404, 'not found');
    const http = makeHttp({ api: 'https://svc.example', token: 'tqa_x', fetch: r.fetch });
    expect((await http.fetch('/api/x')).status).toBe(404);
    const err = (await http.json('/api/x').catch((e: unknown) => e)) as HttpError;
    expect(err).toBeInstanceOf(HttpError);
    expect(err.message).toBe('404: not found');
    expect(err.status).toBe(404);
    expect(err.body).toBe('not found');
  });

  it('jsonBody is a JSON POST', () => {
    expect(jsonBody({ a: 1 })).toEqual({ method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"a":1}' });
  });
});
