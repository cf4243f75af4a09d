import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { Router, fail, readJson } from "../src/http.ts";

describe("Router.match", () => {
  const r = new Router();
  const h = (name: string) => () => name;
  r.add("GET", "/api/workspaces/:ws", h("ws"));
  r.add("DELETE", "/api/workspaces/:ws/files/*fileId", h("file"));
  r.add("GET", "/api/workspaces/:ws/people/:email", h("person"));

  it.each([
    ["GET", "/api/workspaces/w1", "ws", { ws: "w1" }],
    ["HEAD", "/api/workspaces/w1", "ws", { ws: "w1" }],
    ["DELETE", "/api/workspaces/w1/files/a%20b/c.txt", "file", { ws: "w1", fileId: "a b/c.txt" }],
    ["GET", "/api/workspaces/w1/people/a%40b.co", "person", { email: "a@b.co" }],
    ["GET", "/api/workspaces/w1/people/a%2Fb", "person", { email: "a/b" }],
  ])("%s %s", (method, path, name, params) => {
    const m = r.match(method, path);
    expect(m && "handler" in m && m.handler({} as any)).toBe(name);
    expect(m && "params" in m && m.params).toMatchObject(params);
  });

  it.each([
    ["GET", "/api/workspaces", null],
    ["GET", "/api/workspaces/w1/extra", null],
    ["DELETE", "/api/workspaces/w1/files", null],
    ["GET", "/api/workspaces/%E0%A4%A", null],
    ["POST", "/api/workspaces/w1", "405"],
  ])("no match: %s %s", (method, path, kind) => {
    const m = r.match(method, path);
    expect(m === null ? null : "methodNotAllowed" in m ? "405" : "match").toBe(kind);
  });
});

describe("Router.handle over HTTP", () => {
  let server: Server;
  let base: string;
  beforeAll(async () => {
    const r = new Router();
    r.add("POST", "/echo", async (ctx) => ({ got: await readJson(ctx.req, 64) }));
    r.add("GET", "/refuse", () => fail(418, "teapot", "short and stout"));
    r.add("GET", "/crash", () => {
      throw new Error("secret internals");
    });
    server = createServer((req, res) => void r.handle(req, res));
    await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
    base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(() => new Promise<void>((ok) => server.close(() => ok())));

  it.each([
    ["echo", "POST", "/echo", '{"a":1}', 200, { got: { a: 1 } }],
    ["empty body", "POST", "/echo", "", 200, { got: {} }],
    ["bad JSON", "POST", "/echo", "{", 400, { error: "body is not valid JSON" }],
    ["array body", "POST", "/echo", "[1]", 400, { error: "body must be a JSON object" }],
    ["too large", "POST", "/echo", JSON.stringify({ a: "x".repeat(100) }), 413, { error: "body too large" }],
    ["refusal with message", "GET", "/refuse", undefined, 418, { error: "teapot", message: "short and stout" }],
    ["crash hides details", "GET", "/crash", undefined, 500, { error: "internal error" }],
    ["unknown path", "GET", "/nope", undefined, 404, { error: "not found" }],
    ["wrong method", "DELETE", "/echo", undefined, 405, { error: "method not allowed" }],
  ])("%s", async (_n, method, path, body, status, json) => {
    const r = await fetch(base + path, { method, body });
    expect(r.status).toBe(status);
    expect(await r.json()).toEqual(json);
  });
});
