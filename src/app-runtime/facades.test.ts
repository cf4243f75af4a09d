// The built scripts themselves: the runtime bundle as the scheme serves it,
// and the module facades whose export lists are read from the packages.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { JSDOM } from 'jsdom';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
// @ts-expect-error: a build script without type declarations
import { FACADES, buildRuntime, exportNames, facadeText } from '../../scripts/build-app-runtime.mjs';

type Facade = { file: string; module: string; global: string; what: string };

let runtime = '';
let tq: Record<string, any>;
const dir = mkdtempSync(join(tmpdir(), 'tq-facades-'));

beforeAll(async () => {
  runtime = await buildRuntime();
  const dom = new JSDOM('<!doctype html><html><head></head><body></body></html>', {
    url: 'tqapp://app-host/',
    runScripts: 'outside-only',
    pretendToBeVisual: true,
  });
  // jsdom leaves out what every webview has and the bundle uses.
  Object.assign(dom.window, { TextEncoder, TextDecoder, crypto: globalThis.crypto });
  dom.window.eval(runtime);
  tq = (dom.window as unknown as { tq: Record<string, any> }).tq;
}, 60_000);

afterAll(() => rmSync(dir, { recursive: true, force: true }));

describe('the runtime bundle', () => {
  it('is one classic strict script that defines window.tq at once', () => {
    expect(runtime.startsWith('"use strict";')).toBe(true);
    expect(runtime).not.toMatch(/^\s*(import|export)\s/m);
    expect(tq.version).toBe('1.3.0');
    expect(tq.atLeast('1.3')).toBe(true);
    expect(typeof tq.sync.connect).toBe('function');
  });

  it('carries no second copy of the crypto library', () => {
    expect(runtime).not.toMatch(/sodium/i);
  });
});

describe('module facades', () => {
  it('take the awareness names the interface promises', async () => {
    expect(await exportNames('y-protocols/awareness')).toEqual([
      'Awareness',
      'applyAwarenessUpdate',
      'encodeAwarenessUpdate',
      'modifyAwarenessUpdate',
      'outdatedTimeout',
      'removeAwarenessStates',
    ]);
    expect(await exportNames('yjs')).toEqual(expect.arrayContaining(['Doc', 'Text', 'Map', 'Array', 'applyUpdate', 'encodeStateAsUpdate', 'UndoManager']));
  });

  it.each(FACADES as Facade[])('$file exports every name of $module, each the runtime\'s own, and the namespace as default', async (facade) => {
    const names: string[] = await exportNames(facade.module);
    const text = facadeText(facade, names);
    expect(text.split('\n')[0]).toMatch(/^\/\/ /);
    const file = join(dir, facade.file.replace(/\.js$/, '.mjs'));
    writeFileSync(file, text);
    const ns = tq[facade.global];
    expect(ns).toBeTruthy();
    (globalThis as any).window = { tq };
    try {
      const mod = await import(/* @vite-ignore */ pathToFileURL(file).href);
      const exported = Object.keys(mod).filter((k) => k !== 'default').sort();
      expect(exported).toEqual(names);
      expect(mod.default).toBe(ns);
      for (const name of names) {
        expect(ns[name], name).toBeDefined();
        expect(mod[name]).toBe(ns[name]);
      }
    } finally {
      delete (globalThis as any).window;
    }
  });
});
