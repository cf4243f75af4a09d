import { afterEach, describe, expect, it } from 'vitest';
import {
  RestError,
  apiClient,
  apiJson,
  errorText,
  formatBytes,
  getServerUrl,
  plural,
  setAuthToken,
  setFetch,
  setServerUrl,
  withAuth,
  type FetchResponse,
  type RequestOptions,
} from './api.ts';
import { jsonResponse } from '../test-utils/json-response.ts';

interface Call {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

function record(reply: (url: string) => FetchResponse = () => jsonResponse(200, {})) {
  const calls: Call[] = [];
  setFetch(async (url: string, o?: RequestOptions) => {
    calls.push({
      url,
      method: o?.method ?? 'GET',
      headers: (o?.headers as Record<string, string>) ?? {},
      body: typeof o?.body === 'string' ? JSON.parse(o.body) : o?.body,
    });
    return reply(url);
  });
  return calls;
}

afterEach(() => {
  setAuthToken(null);
  setServerUrl('');
});

describe('transport', () => {
  it('removes exactly one trailing slash from the server base', () => {
    setServerUrl('http://h//');
    expect(getServerUrl()).toBe('http://h/');
    setServerUrl('http://h');
    expect(getServerUrl()).toBe('http://h');
  });

  it('adds the bearer header only while a token is set, keeping the caller headers', () => {
    expect(withAuth({ method: 'GET' })).toEqual({ method: 'GET' });
    setAuthToken('t1');
    expect(withAuth()).toEqual({ headers: { Authorization: 'Bearer t1' } });
    expect(withAuth({ headers: { X: '1' } })).toEqual({ headers: { X: '1', Authorization: 'Bearer t1' } });
  });

  it('turns a status outside 2xx into "<status>: <body>" with the status attached', async () => {
    record(() => jsonResponse(403, { error: 'nope' }));
    const err = (await apiJson('/api/x').catch((e: unknown) => e)) as RestError;
    expect(err).toBeInstanceOf(RestError);
    expect(err.message).toBe('403: {"error":"nope"}');
    expect(err.status).toBe(403);
    expect(errorText(err)).toBe('nope');
  });

  it('raw methods hand back failures without throwing', async () => {
    record(() => jsonResponse(404, ''));
    const res = await apiClient.deleteWorkspace('w1');
    expect(res.status).toBe(404);
  });
});

describe('errorText', () => {
  it.each([
    ['not an error', 'x', 'Something went wrong'],
    ['REST error with JSON error', new RestError(400, '{"error":"Bad name"}'), 'Bad name'],
    ['REST error with empty JSON error shows the body', new RestError(400, '{"error":""}'), '{"error":""}'],
    ['REST error with empty body', new RestError(500, ''), 'Something went wrong'],
    ['multi-line REST body', new Error('502: bad\ngateway '), 'bad\ngateway'],
    ['plain message', new Error('  Wrong passphrase. '), 'Wrong passphrase.'],
  ])('%s', (_name, value, expected) => {
    expect(errorText(value)).toBe(expected);
  });
});

describe('formatBytes and plural', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [2 * 1024 ** 4, '2048.0 GB'],
  ])('%d bytes', (n, text) => expect(formatBytes(n)).toBe(text));

  it.each([
    [1, 'file', undefined, '1 file'],
    [2, 'person', 'people', '2 people'],
    [0, 'file', undefined, '0 files'],
  ])('%d %s', (n, w, p, text) => expect(plural(n, w, p)).toBe(text));
});

describe('operations build their requests', () => {
  const cases: [string, () => Promise<unknown>, string, string, unknown][] = [
    ['getFileHistory skips zero options', () => apiClient.getFileHistory('w', 'a b', { fromSeq: 0, limit: 5 }), 'GET', '/api/workspaces/w/history/a%20b?limit=5', undefined],
    ['deleteFile encodes per segment', () => apiClient.deleteFile('w', 's.ab/c#d'), 'DELETE', '/api/workspaces/w/files/s.ab/c%23d', undefined],
    ['upload url defaults the type', () => apiClient.getFileUploadUrl('w', 'f/1'), 'POST', '/api/workspaces/w/upload-url?path=f%2F1&contentType=application%2Foctet-stream', undefined],
    ['download url', () => apiClient.getFileDownloadUrl('w', 'f1'), 'POST', '/api/workspaces/w/download-url?path=f1', undefined],
    ['key grants carry extra members', () => apiClient.putWorkspaceKeyGrants('w', [{ userId: 'u', wrappedKey: 'k' }], { mint: true }), 'POST', '/api/workspaces/w/keygrants', { grants: [{ userId: 'u', wrappedKey: 'k' }], mint: true }],
    ['invitee key encodes the address', () => apiClient.getInviteeKey('w', 'a+b@c.d'), 'GET', '/api/workspaces/w/invitee-key?email=a%2Bb%40c.d', undefined],
    ['invite defaults the role', () => apiClient.inviteToWorkspace('w', 'e@x'), 'POST', '/api/auth/organization/invite-member', { email: 'e@x', role: 'member', organizationId: 'w' }],
    ['person by address', () => apiClient.putPerson('w', 'a/b@x', { role: 'admin' }), 'PUT', '/api/workspaces/w/people/a%2Fb%40x', { role: 'admin' }],
    ['unlocked scope sends no members', () => apiClient.setScope('w', 's1', { locked: false, members: ['u'] }), 'PUT', '/api/workspaces/w/scopes/s1', { locked: false }],
    ['locked scope sends members', () => apiClient.setScope('w', 's1', { locked: true, members: ['u'] }), 'PUT', '/api/workspaces/w/scopes/s1', { locked: true, members: ['u'] }],
    ['browse with no options has no query', () => apiClient.galleryBrowse(), 'GET', '/api/gallery', undefined],
    ['browse keeps the query order', () => apiClient.galleryBrowse({ includeMine: true, offset: 0, q: 'a b', limit: 10 }), 'GET', '/api/gallery?q=a+b&limit=10&offset=0&include=mine', undefined],
    ['versions join ids as one value', () => apiClient.galleryVersions(['a', 'b']), 'GET', '/api/gallery/versions?ids=a%2Cb', undefined],
    ['launch with a version', () => apiClient.galleryLaunch('g1', '1.2.0'), 'POST', '/api/gallery/apps/g1/launch?v=1.2.0', undefined],
    ['install manifest encodes the version', () => apiClient.galleryInstallManifest('g1', '1.0 beta'), 'GET', '/api/gallery/apps/g1/install-manifest?v=1.0%20beta', undefined],
    ['by-path keeps handle and slug one segment each', () => apiClient.galleryDetailByPath('me', '../x/y'), 'GET', '/api/gallery/by-path/me/..%2Fx%2Fy', undefined],
    ['seat revocation keeps ids one segment each', () => apiClient.revokeAgentSeat('w/1', '../s'), 'DELETE', '/api/workspaces/w%2F1/agent-seats/..%2Fs', undefined],
    ['scope ids stay one segment', () => apiClient.setScope('w1', 'a/b', { locked: false }), 'PUT', '/api/workspaces/w1/scopes/a%2Fb', { locked: false }],
    ['gallery ids stay one segment', () => apiClient.galleryDetail('../admin'), 'GET', '/api/gallery/apps/..%2Fadmin', undefined],
    ['star off is a DELETE', () => apiClient.galleryStar('g1', false), 'DELETE', '/api/gallery/apps/g1/star', undefined],
    ['publish leaves out an absent expectId', () => apiClient.galleryPublish({ manifest: {}, assets: {}, workspaceId: 'w' }), 'POST', '/api/gallery/publish', { manifest: {}, assets: {}, workspaceId: 'w' }],
    ['password change, positional', () => apiClient.changePassword('old', 'new'), 'POST', '/api/user/password', { currentPassword: 'old', newPassword: 'new' }],
    ['password change, as a record', () => apiClient.changePassword({ currentPassword: 'old', newPassword: 'new' }), 'POST', '/api/user/password', { currentPassword: 'old', newPassword: 'new' }],
    ['profile name as a record', () => apiClient.updateProfile({ name: 'Ada' }), 'PATCH', '/api/user/profile', { name: 'Ada' }],
    ['preferences are partial', () => apiClient.updatePreferences({ mode: 'dark' }), 'PATCH', '/api/user/preferences', { mode: 'dark' }],
  ];

  it.each(cases)('%s', async (_name, call, method, path, body) => {
    setServerUrl('http://svc/');
    setAuthToken('tok');
    const calls = record();
    await call();
    expect(calls).toHaveLength(1);
    expect(calls[0].method).toBe(method);
    expect(calls[0].url).toBe('http://svc' + path);
    expect(calls[0].headers.Authorization).toBe('Bearer tok');
    expect(calls[0].body).toEqual(body);
    if (body !== undefined) expect(calls[0].headers['Content-Type']).toBe('application/json');
  });

  it('galleryVersions of no ids sends nothing', async () => {
    const calls = record();
    expect(await apiClient.galleryVersions([])).toEqual({ versions: {} });
    expect(calls).toHaveLength(0);
  });

  it('uploadAvatar sends the picture without the bearer token and fails on a refused upload', async () => {
    setAuthToken('tok');
    const calls = record((url) =>
      url.includes('avatar-upload-url')
        ? jsonResponse(200, { uploadUrl: 'http://blob/put', avatarKey: 'k', finalUrl: 'http://f' })
        : url === 'http://blob/put'
          ? jsonResponse(500, '')
          : jsonResponse(200, { image: 'i' }),
    );
    const err = await apiClient.uploadAvatar(new Blob(['x'], { type: 'image/png' })).catch((e) => e);
    expect(err.message).toBe('Upload failed: 500');
    expect(calls[0].url).toBe('/api/user/avatar-upload-url?contentType=image%2Fpng');
    expect(calls[1].headers).toEqual({ 'Content-Type': 'image/png' });
  });
});
