import { beforeAll, describe, expect, it } from 'vitest';
import { initCrypto, type Identity } from './crypto.ts';
import {
  AGENT_TOKEN_PREFIX,
  base64UrlEncode,
  decodeAgentCredential,
  describeSeat,
  encodeAgentCredential,
  isAgentToken,
  seatSlug,
} from './agent-seat.ts';

beforeAll(() => initCrypto());

function bytes(length: number, seed: number): Uint8Array {
  return Uint8Array.from({ length }, (_, i) => (i * 31 + seed) & 0xff);
}

const identity: Identity = {
  box: { publicKey: bytes(32, 1), privateKey: bytes(32, 2) },
  sign: { publicKey: bytes(32, 3), privateKey: bytes(64, 4) },
};
const token = `${AGENT_TOKEN_PREFIX}secret-token`;

function b64(text: string): string {
  return Buffer.from(text, 'utf8').toString('base64');
}

/** A credential built by hand from a record, to feed the decoder shapes the encoder never makes. */
function rawCredential(record: unknown, form: 'url' | 'std' = 'url'): string {
  const std = b64(typeof record === 'string' ? record : JSON.stringify(record));
  return form === 'std' ? std : std.replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

const goodId = JSON.stringify({
  boxPublicKey: Buffer.from(identity.box.publicKey).toString('base64'),
  boxPrivateKey: Buffer.from(identity.box.privateKey).toString('base64'),
  signPublicKey: Buffer.from(identity.sign.publicKey).toString('base64'),
  signPrivateKey: Buffer.from(identity.sign.privateKey).toString('base64'),
});
const good = { v: 1, api: 'https://svc.example', ws: 'ws-1', tok: token, id: goodId };

describe('agent credential', () => {
  it('encodes to unpadded base64url and decodes back to the same seat', () => {
    const text = encodeAgentCredential({ v: 1, api: 'https://svc.example', workspaceId: 'ws-1', token, identity });
    expect(text).toMatch(/^[A-Za-z0-9_-]+$/);
    const cred = decodeAgentCredential(text);
    expect(cred.api).toBe('https://svc.example');
    expect(cred.workspaceId).toBe('ws-1');
    expect(cred.token).toBe(token);
    expect(cred.identity.sign.privateKey).toEqual(identity.sign.privateKey);
    expect(cred.identity.box.publicKey).toEqual(identity.box.publicKey);
  });

  it('writes the record fields in the order v, api, ws, tok, id', () => {
    const text = encodeAgentCredential({ v: 1, api: 'a', workspaceId: 'w', token, identity });
    const json = Buffer.from(text, 'base64url').toString('utf8');
    expect(Object.keys(JSON.parse(json))).toEqual(['v', 'api', 'ws', 'tok', 'id']);
    expect(Object.keys(JSON.parse(JSON.parse(json).id))).toEqual([
      'boxPublicKey',
      'boxPrivateKey',
      'signPublicKey',
      'signPrivateKey',
    ]);
  });

  it.each([
    ['surrounding white space and line breaks', `\n  ${rawCredential(good)}  \n`],
    ['"=" padding', rawCredential(good, 'std').replace(/\+/g, '-').replace(/\//g, '_')],
    ['the standard base64 alphabet', rawCredential(good, 'std')],
  ])('accepts a credential with %s', (_name, text) => {
    expect(decodeAgentCredential(text).workspaceId).toBe('ws-1');
  });

  it.each([
    ['one trailing slash is dropped', 'https://svc.example/', 'https://svc.example'],
    ['of two trailing slashes one stays', 'https://svc.example//', 'https://svc.example/'],
    ['no slash stays as it is', 'http://localhost:8787', 'http://localhost:8787'],
  ])('api: %s', (_name, api, expected) => {
    expect(decodeAgentCredential(rawCredential({ ...good, api })).api).toBe(expected);
  });

  it.each([
    ['empty text', ''],
    ['text that is not base64', '%%%not base64%%%'],
    ['base64 of text that is not JSON', rawCredential('hello there')],
    ['bytes that are not UTF-8', Buffer.from([0xff, 0xfe, 0x7b]).toString('base64url')],
    ['JSON null', rawCredential('null')],
    ['a JSON list', rawCredential([1, 2])],
    ['version 2', rawCredential({ ...good, v: 2 })],
    ['version as the text "1"', rawCredential({ ...good, v: '1' })],
    ['no api', rawCredential({ ...good, api: undefined })],
    ['an empty api', rawCredential({ ...good, api: '' })],
    ['an empty workspace', rawCredential({ ...good, ws: '' })],
    ['a numeric workspace', rawCredential({ ...good, ws: 7 })],
    ['no identity', rawCredential({ ...good, id: undefined })],
    ['a token without the seat prefix', rawCredential({ ...good, tok: 'session-token' })],
    ['no token', rawCredential({ ...good, tok: undefined })],
  ])('refuses %s with "Not an agent credential."', (_name, text) => {
    expect(() => decodeAgentCredential(text)).toThrow(/^Not an agent credential\.$/);
  });

  it.each<[string, string, RegExp]>([
    ['identity text that is not JSON', 'not json', /JSON/],
    ['identity without its signing key', JSON.stringify({ ...JSON.parse(goodId), signPrivateKey: undefined }), /^Malformed identity\.$/],
    ['identity with a key that is not base64', JSON.stringify({ ...JSON.parse(goodId), boxPublicKey: '***' }), /^incomplete input$/],
    ['identity with a key of the wrong length', JSON.stringify({ ...JSON.parse(goodId), signPublicKey: 'AAAA' }), /^Malformed identity\.$/],
  ])("passes on the identity reader's own message for %s", (_name, id, message) => {
    expect(() => decodeAgentCredential(rawCredential({ ...good, id }))).toThrow(message);
  });

  it.each([
    [`${AGENT_TOKEN_PREFIX}x`, true],
    [AGENT_TOKEN_PREFIX, true],
    [`x${AGENT_TOKEN_PREFIX}`, false],
    ['', false],
    [null, false],
    [42, false],
  ])('isAgentToken(%j) is %s', (value, expected) => {
    expect(isAgentToken(value)).toBe(expected);
  });

  it('describes a seat by service, workspace and the start of its signing key', () => {
    const cred = decodeAgentCredential(rawCredential(good));
    const signer = Buffer.from(identity.sign.publicKey).toString('base64').slice(0, 12);
    expect(describeSeat(cred)).toBe(`https://svc.example · workspace ws-1 · signer ${signer}…`);
  });

  it('base64UrlEncode uses the URL-safe alphabet without padding', () => {
    expect(base64UrlEncode(Uint8Array.from([0xfb, 0xff, 0xfe]))).toBe('-__-');
    expect(base64UrlEncode(Uint8Array.from([0x61]))).toBe('YQ');
  });
});

describe('seatSlug', () => {
  it.each([
    ['Claude on the laptop', 'claude-on-the-laptop'],
    ['--Über Bot--', 'ber-bot'],
    ['!!!', 'agent'],
    ['', 'agent'],
    ['My Notes', 'my-notes'],
    ['a  b', 'a-b'],
    ['---x---', 'x'],
  ])('%j → %j', (input, expected) => {
    expect(seatSlug(input)).toBe(expected);
  });
});
