import { describe, expect, it } from 'vitest';
import { httpPluginFetch } from './http-plugin-fetch';

function fakeShell(answer: Record<string, unknown> | ((args: any) => Promise<unknown>)) {
  const calls: { cmd: string; args: any }[] = [];
  const pageCalls: { url: string; init?: RequestInit }[] = [];
  const call = async (cmd: string, args: any) => {
    calls.push({ cmd, args });
    if (cmd !== 'plugin:http|fetch') return null;
    return typeof answer === 'function' ? answer(args) : answer;
  };
  const pageFetch = async (url: string, init?: RequestInit) => {
    pageCalls.push({ url, init });
    if (url === '/__tq/http/body') return new Response('tok-1');
    return new Response('{"hello":"world"}');
  };
  return { f: httpPluginFetch(call, pageFetch), calls, pageCalls };
}

describe('httpPluginFetch', () => {
  it('sends method, header pairs and a text body; reads the parked response body', async () => {
    const s = fakeShell({ status: 201, headers: [['content-type', 'application/json']], bodyUrl: 'tqshell://localhost/__tq/http/body/x' });
    const res = await s.f('http://localhost:1/api/x', { method: 'post', headers: { Authorization: 'Bearer t' }, body: '{"a":1}' });
    expect(s.calls[0].args).toMatchObject({
      url: 'http://localhost:1/api/x',
      method: 'POST',
      headers: [['Authorization', 'Bearer t']],
      body: '{"a":1}',
      responseBody: 'url',
    });
    expect(res.status).toBe(201);
    expect(res.ok).toBe(true);
    expect(await res.json()).toEqual({ hello: 'world' });
    expect(s.pageCalls.map((c) => c.url)).toEqual(['tqshell://localhost/__tq/http/body/x']);
  });

  it('hands a byte body over through the body route', async () => {
    const s = fakeShell({ status: 200, bodyB64: btoa('ok') });
    const res = await s.f('http://localhost:1/up', { method: 'PUT', body: new Uint8Array([1, 2, 3]) });
    expect(s.pageCalls[0].url).toBe('/__tq/http/body');
    expect(s.calls[0].args.bodyToken).toBe('tok-1');
    expect(s.calls[0].args.body).toBeUndefined();
    expect(await res.text()).toBe('ok');
  });

  it.each([204, 304])('status %i has no body', async (status) => {
    const s = fakeShell({ status });
    const res = await s.f('http://localhost:1/x');
    expect(res.status).toBe(status);
    expect(await res.text()).toBe('');
  });

  it('an error status is an answer, not a failure', async () => {
    const s = fakeShell({ status: 401, bodyB64: btoa('{"error":"no"}') });
    const res = await s.f('http://localhost:1/x');
    expect(res.ok).toBe(false);
    expect(res.status).toBe(401);
  });

  it('a plugin failure rejects with an Error carrying its text', async () => {
    const s = fakeShell(async () => Promise.reject('url not allowed by the http scope: http://evil.example/'));
    await expect(s.f('http://evil.example/')).rejects.toThrow('url not allowed by the http scope');
  });

  it('aborting cancels the plugin request by its id', async () => {
    let release: (v: unknown) => void = () => {};
    const s = fakeShell(() => new Promise((_r, reject) => (release = reject)));
    const ctl = new AbortController();
    const p = s.f('http://localhost:1/slow', { signal: ctl.signal });
    await Promise.resolve();
    await Promise.resolve();
    ctl.abort();
    release('cancelled');
    await expect(p).rejects.toMatchObject({ name: 'AbortError' });
    const rid = s.calls[0].args.rid;
    expect(s.calls.some((c) => c.cmd === 'plugin:http|fetch_cancel' && c.args.rid === rid)).toBe(true);
  });
});
