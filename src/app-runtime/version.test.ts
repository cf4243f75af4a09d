import { describe, expect, it } from 'vitest';
import { RUNTIME_VERSION, atLeast, compareVersions, requireVersion } from './version.ts';

describe('runtime version checks', () => {
  it('is 1.3.0', () => {
    expect(RUNTIME_VERSION).toBe('1.3.0');
  });

  it.each([
    ['its own version', '1.3.0', true],
    ['its own major and minor without a patch', '1.3', true],
    ['its own major alone', '1', true],
    ['an older patch', '1.2.9', true],
    ['an older minor with a larger patch', '1.2.99', true],
    ['an older major', '0.9.9', true],
    ['the next patch', '1.3.1', false],
    ['the next minor', '1.4', false],
    ['the next minor, numerically', '1.10.0', false],
    ['the next major', '2.0.0', false],
    ['leading digits of a part count', '1.3rc2.0', true],
    ['leading digits making it newer', '1.4beta', false],
    ['a non-numeric part is 0', 'x.y.z', true],
    ['the empty text is 0.0.0', '', true],
    ['a fourth part is ignored', '1.3.0.9', true],
  ])('atLeast of %s', (_name, version, expected) => {
    expect(atLeast(version)).toBe(expected);
  });

  it.each([
    ['1.3.0', '1.3', 0],
    ['1.10.0', '1.9.0', 1],
    ['1.2.3', '1.2.4', -1],
  ])('compares %s with %s', (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
  });

  it('require passes when atLeast holds and otherwise names the needed version', () => {
    expect(() => requireVersion('1.3')).not.toThrow();
    expect(() => requireVersion('1.2.0')).not.toThrow();
    expect(() => requireVersion('2.0.0')).toThrow(
      '[tq] this app needs runtime ≥ 2.0.0, but the host provides 1.3.0. Update Tovrin.',
    );
    expect(() => requireVersion('1.4')).toThrow('[tq] this app needs runtime ≥ 1.4, but the host provides 1.3.0. Update Tovrin.');
  });
});
