import { beforeAll, describe, expect, it } from 'vitest';
import { bytesEqual, generateIdentity, initCrypto, newSymmetricKey, publicIdentity, type Identity } from '../shared/crypto.ts';
import { makeWorkspaceKeyGrant } from '../shared/e2ee-keys.ts';
import { makeHttp } from './http.ts';
import { GRANTER_NOT_PARTICIPANT, ROSTER_MALFORMED, SEAT_NOT_GRANTED_MESSAGE, SeatNotGrantedError, fetchTrustedKeys, resolveSeatKey } from './seat-keys.ts';

const WS = 'w_keys';

let seat: Identity;
let admin: Identity;
let stranger: Identity;
let key: Uint8Array;

beforeAll(async () => {
  await initCrypto();
  seat = generateIdentity();
  admin = generateIdentity();
  stranger = generateIdentity();
  key = newSymmetricKey();
});

/** A service that answers the two key calls from the given values and counts what it was asked. */
function service(mine: unknown, participants: unknown[], status = 200, roster: unknown = { participants, autoGrant: false }) {
  const asked: string[] = [];
  const http = makeHttp({
    api: 'https://svc.example',
    token: 'tqs_k',
    fetch: async (url) => {
      const path = new URL(url).pathname;
      asked.push(path);
      if (status !== 200) return new Response('{"error":"unauthorized"}', { status });
      if (path === `/api/workspaces/${WS}/key/mine`) return Response.json(mine);
      if (path === `/api/workspaces/${WS}/keys`) return Response.json(roster);
      return new Response('no', { status: 404 });
    },
  });
  return { http, asked };
}

const member = (id: Identity, extra: Record<string, unknown> = {}) => ({ userId: 'u', ...publicIdentity(id), ...extra });

describe('seat key resolution', () => {
  it.each([
    ['a current participant', 'member', () => [admin, seat]],
    ['a participant who has since left', 'former', () => [seat]],
  ])('opens a grant signed by %s and trusts only the current participants\' signing keys', async (_name, via, trusted) => {
    const grant = makeWorkspaceKeyGrant(key, publicIdentity(seat), WS, admin);
    const { http } = service({ grant }, [
      member(admin, { via }),
      member(seat),
      member(stranger, { via: 'former' }),
      { userId: 'no-keys', via: 'member' },
      { userId: 'empty', signPublicKey: '' },
    ]);
    const resolved = await resolveSeatKey(http, WS, seat);
    expect(bytesEqual(resolved.key, key)).toBe(true);
    expect(resolved.trusted).toEqual(new Set(trusted().map((id) => publicIdentity(id).signPublicKey)));
  });

  it.each<[string, () => unknown, () => unknown[], string]>([
    ['no grant', () => ({ grant: null, keyExists: true }), () => [], SEAT_NOT_GRANTED_MESSAGE],
    ['an empty grant', () => ({ grant: '' }), () => [], SEAT_NOT_GRANTED_MESSAGE],
    ['an answer without the field', () => ({}), () => [], SEAT_NOT_GRANTED_MESSAGE],
    ['a grant that is not JSON', () => ({ grant: 'sealed?' }), () => [], 'Malformed workspace-key grant.'],
    ['a grant missing its signature', () => ({ grant: JSON.stringify({ v: 1, s: 'AA==', g: 'AA==' }) }), () => [], 'Malformed workspace-key grant.'],
    [
      'a grant made for another workspace',
      () => ({ grant: makeWorkspaceKeyGrant(key, publicIdentity(seat), 'w_other', admin) }),
      () => [member(admin)],
      'Workspace-key grant failed signature verification.',
    ],
    [
      'a grant signed by someone who is no participant',
      () => ({ grant: makeWorkspaceKeyGrant(key, publicIdentity(seat), WS, stranger) }),
      () => [member(admin), member(seat)],
      GRANTER_NOT_PARTICIPANT,
    ],
  ])('refuses %s', async (_name, mine, participants, message) => {
    const { http } = service(mine(), participants());
    await expect(resolveSeatKey(http, WS, seat)).rejects.toThrow(message);
  });

  it('fails with the not-granted error type, so callers can tell it from other failures', async () => {
    const { http, asked } = service({ grant: null }, []);
    await expect(resolveSeatKey(http, WS, seat)).rejects.toBeInstanceOf(SeatNotGrantedError);
    expect(asked).toEqual([`/api/workspaces/${WS}/key/mine`]);
  });

  it('refuses a grant sealed to another identity', async () => {
    const { http } = service({ grant: makeWorkspaceKeyGrant(key, publicIdentity(stranger), WS, admin) }, [member(admin)]);
    await expect(resolveSeatKey(http, WS, seat)).rejects.toThrow();
  });

  it('passes a refused token on in the service error form', async () => {
    const { http } = service({}, [], 401);
    await expect(resolveSeatKey(http, WS, seat)).rejects.toThrow('401: {"error":"unauthorized"}');
  });

  it.each<[string, () => unknown]>([
    ['null', () => null],
    ['a number', () => 5],
    ['a list', () => [member(admin)]],
    ['no participants field', () => ({ autoGrant: false })],
    ['null participants', () => ({ participants: null })],
    ['null among the participants', () => ({ participants: [null, member(admin)] })],
    ['a text among the participants', () => ({ participants: [member(admin), 'admin'] })],
  ])('refuses a roster answer that is %s, in the key resolution and in the refresh', async (_name, roster) => {
    const grant = makeWorkspaceKeyGrant(key, publicIdentity(seat), WS, admin);
    const { http } = service({ grant }, [], 200, roster());
    await expect(resolveSeatKey(http, WS, seat)).rejects.toThrow(new Error(ROSTER_MALFORMED));
    await expect(fetchTrustedKeys(http, WS)).rejects.toThrow(new Error(ROSTER_MALFORMED));
  });

  it('fetches the participants anew at every call, leaving former participants out', async () => {
    const { http, asked } = service({}, [member(admin), member(stranger, { via: 'former' })]);
    expect(await fetchTrustedKeys(http, WS)).toEqual(new Set([publicIdentity(admin).signPublicKey]));
    await fetchTrustedKeys(http, WS);
    expect(asked).toEqual([`/api/workspaces/${WS}/keys`, `/api/workspaces/${WS}/keys`]);
  });
});
