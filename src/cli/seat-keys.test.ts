import { beforeAll, describe, expect, it } from 'vitest';
import { mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { bytesEqual, generateIdentity, initCrypto, keyPin, newSymmetricKey, publicIdentity, type Identity } from '../shared/crypto.ts';
import { KEY_CHANGED_MESSAGE } from '../shared/e2ee-client.ts';
import { makeWorkspaceKeyGrant } from '../shared/e2ee-keys.ts';
import { makeHttp } from './http.ts';
import { GRANTER_NOT_PARTICIPANT, ROSTER_MALFORMED, SEAT_NOT_GRANTED_MESSAGE, SeatNotGrantedError, fetchTrustedKeys, resolveSeatKey } from './seat-keys.ts';
import { fileSeatPins, memorySeatPins } from './seat-pins.ts';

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

const ids = new Map<Identity, string>();
/** A roster entry; each identity keeps one user id, as the service gives a person one. */
const member = (id: Identity, extra: Record<string, unknown> = {}) => {
  if (!ids.has(id)) ids.set(id, `u${ids.size}`);
  return { userId: ids.get(id), ...publicIdentity(id), ...extra };
};
const signKey = (id: Identity) => publicIdentity(id).signPublicKey;

describe('seat key resolution', () => {
  it.each([
    ['a current participant', 'member', false, () => [admin, seat]],
    ['a participant who has since left, to a seat that holds this key already', 'former', true, () => [seat]],
  ])('opens a grant signed by %s and trusts only the current participants\' signing keys', async (_name, via, keyPinned, trusted) => {
    const grant = makeWorkspaceKeyGrant(key, publicIdentity(seat), WS, admin);
    const { http } = service({ grant }, [
      member(admin, { via }),
      member(seat),
      member(stranger, { via: 'former' }),
      { userId: 'no-keys', via: 'member' },
      { userId: 'empty', signPublicKey: '' },
    ]);
    const pins = memorySeatPins({ key: keyPinned ? await keyPin(key) : null, peers: {} });
    const resolved = await resolveSeatKey(http, WS, seat, pins);
    expect(bytesEqual(resolved.key, key)).toBe(true);
    expect(resolved.trusted).toEqual(new Set(trusted().map(signKey)));
    expect(pins.keyPin()).toBe(await keyPin(key));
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

  it('refuses a first key from a participant who has left: their identity could hand it any key', async () => {
    const grant = makeWorkspaceKeyGrant(key, publicIdentity(seat), WS, admin);
    const { http } = service({ grant }, [member(admin, { via: 'former' }), member(seat)]);
    const pins = memorySeatPins();
    await expect(resolveSeatKey(http, WS, seat, pins)).rejects.toThrow(GRANTER_NOT_PARTICIPANT);
    expect(pins.keyPin()).toBeNull();
  });

  it('refuses another workspace key than the one it accepted before, from whoever it comes', async () => {
    const other = newSymmetricKey();
    const grant = makeWorkspaceKeyGrant(other, publicIdentity(seat), WS, admin);
    const { http } = service({ grant }, [member(admin), member(seat)]);
    const pins = memorySeatPins({ key: await keyPin(key), peers: {} });
    await expect(resolveSeatKey(http, WS, seat, pins)).rejects.toThrow(KEY_CHANGED_MESSAGE);
    expect(pins.keyPin()).toBe(await keyPin(key));
  });

  it('pins participants on first sight; one whose keys the service later swaps neither grants nor signs', async () => {
    const pins = memorySeatPins();
    const first = service({ grant: makeWorkspaceKeyGrant(key, publicIdentity(seat), WS, admin) }, [member(admin), member(seat), member(stranger)]);
    expect((await resolveSeatKey(first.http, WS, seat, pins)).trusted).toEqual(new Set([admin, seat, stranger].map(signKey)));

    // The service now lists the admin's user id with keys of its own making, and grants with them.
    const impostor = generateIdentity();
    const swapped = { ...member(admin), ...publicIdentity(impostor) };
    const second = service({ grant: makeWorkspaceKeyGrant(key, publicIdentity(seat), WS, impostor) }, [swapped, member(seat), member(stranger)]);
    await expect(resolveSeatKey(second.http, WS, seat, pins)).rejects.toThrow(GRANTER_NOT_PARTICIPANT);
    expect(await fetchTrustedKeys(second.http, WS, undefined, pins)).toEqual(new Set([seat, stranger].map(signKey)));

    // A grant from a participant whose keys held still opens, and the swapped one stays out of the signers.
    const third = service({ grant: makeWorkspaceKeyGrant(key, publicIdentity(seat), WS, stranger) }, [swapped, member(seat), member(stranger)]);
    expect((await resolveSeatKey(third.http, WS, seat, pins)).trusted).toEqual(new Set([seat, stranger].map(signKey)));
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

describe('the seat\'s pin file', () => {
  const dirFor = () => {
    const dir = mkdtempSync(join(tmpdir(), 'tq-seat-pins-'));
    process.env.TQ_SEATS_DIR = dir;
    return dir;
  };

  it('keeps what a seat saw across runs, owner-only, one file per seat and workspace', async () => {
    const dir = dirFor();
    const seatKey = signKey(seat);
    const pins = await fileSeatPins(WS, seatKey);
    expect(pins.keyPin()).toBeNull();
    pins.peers.write('u1', publicIdentity(admin));
    pins.setKeyPin('pin-1');
    pins.save();

    const again = await fileSeatPins(WS, seatKey);
    expect(again.keyPin()).toBe('pin-1');
    expect(again.peers.read('u1')).toEqual(publicIdentity(admin));
    expect((await fileSeatPins('w_other', seatKey)).keyPin()).toBeNull();
    expect((await fileSeatPins(WS, signKey(stranger))).keyPin()).toBeNull();

    const files = readdirSync(join(dir, 'pins'));
    expect(files).toHaveLength(1);
    expect(statSync(join(dir, 'pins', files[0])).mode & 0o777).toBe(0o600);
    expect(statSync(join(dir, 'pins')).mode & 0o777).toBe(0o700);
    expect(JSON.parse(readFileSync(join(dir, 'pins', files[0]), 'utf8')).workspaceId).toBe(WS);
  });

  it('refuses a damaged file instead of reading it as a seat that has seen nothing', async () => {
    const dir = dirFor();
    const pins = await fileSeatPins(WS, signKey(seat));
    pins.setKeyPin('pin-1');
    pins.save();
    const [file] = readdirSync(join(dir, 'pins'));
    writeFileSync(join(dir, 'pins', file), '{"key": "pin-');
    await expect(fileSeatPins(WS, signKey(seat))).rejects.toThrow("The seat's record of the workspace's keys");
  });
});
