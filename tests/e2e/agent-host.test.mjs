// Local agent access through the real program: the host's loopback server,
// the endpoint file and the tool files it writes into ~/.tovrin, the event it
// hands to the main window's page and the answer that goes back.
//
// The page's answering side here is a small listener installed by the test
// through window.__TQ_HOST__, standing where the web client's agent bridge
// listens; it answers "status" and "read" and refuses everything else, so the
// test sees exactly what the host relays in both directions. Both tool files
// the host wrote are run: the command-line tool and the MCP server.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { launch } from "./lib/launch.mjs";
import { REPO, TOVRIN, suiteNeeds } from "./lib/paths.mjs";
import { runMcp, runTool, toolEnvOf } from "./lib/tools.mjs";

const skip = suiteNeeds();

// The stand-in answering side, installed into the main window's page.
const STAND_IN = `
  window.__tqAgentSeen = [];
  window.__TQ_HOST__.listen("tq://agent-request", (p) => {
    window.__tqAgentSeen.push(p);
    let answer;
    if (p.op === "status") answer = { ok: true, data: { workspace: { name: "Stand-in", id: "w1" }, files: 2 } };
    else if (p.op === "read") answer = { ok: true, data: { path: p.args.path, content: "text of " + p.args.path + "\\n" } };
    else answer = { ok: false, error: "unknown op: " + p.op };
    window.__TQ_HOST__.invoke("tq_agent_respond", { id: p.id, ...answer });
  });
  return true;`;

describe("local agent access through the program", { skip }, () => {
  let app;
  let toolEnv;
  before(async () => {
    app = await launch({ binary: TOVRIN });
    toolEnv = toolEnvOf(app);
    await app.session.evalPromise(STAND_IN);
  });
  after(async () => {
    if (app) await app.stop();
  });

  it("writes the endpoint file and the tools, and the tool's requests reach the page and come back", async () => {
    const enabled = await app.session.evalPromise(`return await window.__TQ_HOST__.invoke("tq_agent_enable");`);
    const again = await app.session.evalPromise(`return await window.__TQ_HOST__.invoke("tq_agent_enable");`);
    assert.deepEqual(again, enabled, "a second enable answers the same server");

    const dir = join(app.home, ".tovrin");
    const file = join(dir, "agent.prod.json");
    assert.equal(statSync(dir).mode & 0o777, 0o700);
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.equal(
      readFileSync(file, "utf8"),
      `{\n  "channel": "prod",\n  "port": ${enabled.port},\n  "token": "${enabled.token}",\n  "url": "http://127.0.0.1:${enabled.port}"\n}`,
    );
    // The tool files are the texts the build embedded, byte for byte.
    for (const name of ["tq.mjs", "tq-mcp.mjs"]) {
      assert.ok(readFileSync(join(dir, name)).equals(readFileSync(join(REPO, "dist", "cli", name))), name);
    }

    const tq = join(dir, "tq.mjs");
    const status = await runTool(tq, ["status"], toolEnv);
    assert.equal(status.code, 0, status.err);
    assert.deepEqual(JSON.parse(status.out), { files: 2, workspace: { id: "w1", name: "Stand-in" } });

    const cat = await runTool(tq, ["cat", "notes/a b.md"], toolEnv);
    assert.equal(cat.code, 0, cat.err);
    assert.equal(cat.out, "text of notes/a b.md\n");

    const rm = await runTool(tq, ["rm", "notes/x.md"], toolEnv);
    assert.equal(rm.code, 1);
    assert.equal(rm.err.trim(), "tq: unknown op: rm");

    // The MCP server file the host wrote reaches the same server.
    const answers = await runMcp(join(dir, "tq-mcp.mjs"), [
      { jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2024-11-05" } },
      { jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "tq_read", arguments: { path: "m.md" } } },
      { jsonrpc: "2.0", id: 3, method: "tools/call", params: { name: "tq_rm", arguments: { path: "m.md" } } },
    ], toolEnv);
    const byId = Object.fromEntries(answers.map((a) => [a.id, a]));
    assert.equal(byId[1].result.serverInfo.name, "tovrin");
    assert.deepEqual(JSON.parse(byId[2].result.content[0].text), { content: "text of m.md\n", path: "m.md" });
    assert.deepEqual(byId[3].result, { content: [{ type: "text", text: "error: unknown op: rm" }], isError: true });

    const seen = await app.session.exec(`return window.__tqAgentSeen;`);
    assert.deepEqual(
      seen.slice(0, 3).map((p) => [p.id, p.op, p.args]),
      [
        [1, "status", {}],
        [2, "read", { path: "notes/a b.md" }],
        [3, "rm", { path: "notes/x.md" }],
      ],
    );
    // The MCP server sends its two calls side by side, so the host numbers them in the order they
    // arrive; each answer above went back to its own call all the same.
    assert.deepEqual(seen.slice(3).map((p) => p.id), [4, 5]);
    assert.deepEqual(
      seen.slice(3).map((p) => [p.op, p.args]).sort(([a], [b]) => a.localeCompare(b)),
      [
        ["read", { path: "m.md" }],
        ["rm", { path: "m.md" }],
      ],
    );
    // The page receives each payload's fields in their order: id, op, args.
    // (Read in the page: the driver's copy of an object does not keep its key order.)
    const orders = await app.session.exec(`return window.__tqAgentSeen.map((p) => Object.keys(p).join(","));`);
    assert.deepEqual([...new Set(orders)], ["id,op,args"]);
  });

  it("turning access off removes the endpoint file and the tool says so", async () => {
    await app.session.evalPromise(`return await window.__TQ_HOST__.invoke("tq_agent_disable");`);
    assert.equal(existsSync(join(app.home, ".tovrin", "agent.prod.json")), false);
    assert.equal(existsSync(join(app.home, ".tovrin", "tq.mjs")), true, "the tools stay");
    const status = await runTool(join(app.home, ".tovrin", "tq.mjs"), ["status"], toolEnv);
    assert.equal(status.code, 1);
    assert.match(status.err, /^tq: no agent seat configured and local agent access is off/);

    // A new run starts its numbers at 1 again and has a new token.
    const enabled = await app.session.evalPromise(`
      window.__tqAgentSeen.length = 0;
      return await window.__TQ_HOST__.invoke("tq_agent_enable");`);
    const again = await runTool(join(app.home, ".tovrin", "tq.mjs"), ["status"], toolEnv);
    assert.equal(again.code, 0, again.err);
    const seen = await app.session.exec(`return window.__tqAgentSeen.map((p) => p.id);`);
    assert.deepEqual(seen, [1]);
    const status2 = await app.session.evalPromise(`return await window.__TQ_HOST__.invoke("tq_agent_status");`);
    assert.deepEqual(status2, { port: enabled.port, running: true });
  });
});
