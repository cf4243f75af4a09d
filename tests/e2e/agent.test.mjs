// Local agent access as a person and then an agent use it, on the real
// program and the service: the person signs in, opens the storage settings
// and turns on "Allow local agent access" with a click; the command-line tool
// the program wrote to ~/.tovrin lists, writes (from stdin), reads, moves and
// removes files of the open workspace, and the written file lands in the
// workspace's folder on disk; `-w` reaches a workspace that is not open; the
// MCP server does the same over stdio; a click turns access off again and the
// tool says so; after a restart with access left on the tool works again.
import assert from "node:assert/strict";
import { existsSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { suiteNeeds } from "./lib/paths.mjs";
import { startSignedIn } from "./lib/person.mjs";
import { waitFor } from "./lib/proc.mjs";
import { runMcp, runTool, toolEnvOf } from "./lib/tools.mjs";

const skip = suiteNeeds();
const SWITCH = 'button[role=switch][aria-label="Allow local agent access"]';

describe("local agent access through the settings", { skip }, () => {
  let p;
  let h;
  let toolEnv;
  let notes;
  let archive;

  const endpointFile = () => join(p.home, ".tovrin", "agent.prod.json");
  const tq = (args, opts) => runTool(join(p.home, ".tovrin", "tq.mjs"), args, toolEnv, opts);
  const onDisk = (ws, path) => join(p.home, "Tovrin", ws, ...path.split("/"));
  const fileIs = (file, text) => existsSync(file) && readFileSync(file, "utf8") === text;
  // A move inside the page, as the client's own links make one (no reload).
  const goTo = (path) =>
    h.page("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate', { state: null })); return true;", path);
  const switchState = () => h.page("const s = document.querySelector(arguments[0]); return s ? s.getAttribute('aria-checked') : null;", SWITCH);
  // A real pointer click on the switch, through the driver.
  const clickSwitch = async () => {
    const s = p.app().session;
    await s.click(await s.find(SWITCH));
  };
  const openStorageSettings = async () => {
    await goTo("/settings/storage");
    await waitFor(async () => (await switchState()) !== null, { timeout: 20_000, what: "the storage settings' switch" });
  };
  const openWorkspace = async (id) => {
    await goTo(`/w/${id}`);
    await waitFor(() => h.page("return !!document.querySelector('.tq-pane') && !document.body.innerText.includes('Encrypted workspace')"), {
      timeout: 30_000,
      what: "the workspace open and unlocked",
    });
  };
  const ok = (r, what) => assert.equal(r.code, 0, `${what}: exit ${r.code}\n${r.err}`);
  const listed = async (args) => {
    const r = await tq([...args, "ls"]);
    ok(r, "tq ls");
    return r.out.split("\n").filter(Boolean);
  };

  before(async () => {
    p = await startSignedIn({ tag: "agent", others: [{ name: "Archive", writes: [{ path: "old/letter.txt", text: "kept in the archive\n" }] }] });
    h = p.h;
    notes = p.ids.Notes;
    archive = p.ids.Archive;
    toolEnv = toolEnvOf(p.app());
  });

  after(async () => {
    await p?.stop();
  });

  it("the person turns local agent access on with the switch in the storage settings", async () => {
    await openStorageSettings();
    assert.equal(await switchState(), "false", "off until the person turns it on");
    assert.equal(existsSync(endpointFile()), false);
    await clickSwitch();
    await waitFor(async () => (await switchState()) === "true", { what: "the switch on" });
    await waitFor(() => existsSync(endpointFile()), { what: "the endpoint file" });
    assert.equal(statSync(endpointFile()).mode & 0o777, 0o600);
    const { port, token } = JSON.parse(readFileSync(endpointFile(), "utf8"));
    await waitFor(() => h.page("return document.querySelector('[data-testid=agent-panel]')?.innerText ?? ''").then((t) => t.includes(`127.0.0.1:${port}`)), {
      what: "the panel with the server's address",
    });
    assert.ok(!(await h.pageText()).includes(token), "the page never shows the token");
    await p.shot("agent-storage-settings.png");
    await openWorkspace(notes);
  });

  it("tq ls, write from stdin, cat, mv and rm act on the open workspace and its folder on disk", async () => {
    const status = await tq(["status"]);
    ok(status, "tq status");
    assert.equal(JSON.parse(status.out).workspaceId, notes);
    assert.ok(!(await listed([])).includes("notes/a.md"));

    const text = "# A\nwritten by an agent ✓\n";
    ok(await tq(["write", "notes/a.md"], { input: text }), "tq write");
    assert.ok((await listed([])).includes("notes/a.md"));
    const cat = await tq(["cat", "notes/a.md"]);
    ok(cat, "tq cat");
    assert.equal(cat.out, text);
    await waitFor(() => fileIs(onDisk("Notes", "notes/a.md"), text), { what: "notes/a.md in the workspace's folder" });

    ok(await tq(["mv", "notes/a.md", "notes/b.md"]), "tq mv");
    const afterMove = await listed([]);
    assert.ok(afterMove.includes("notes/b.md") && !afterMove.includes("notes/a.md"), afterMove.join(", "));
    assert.equal((await tq(["cat", "notes/b.md"])).out, text);
    // The mirror writes the new name and removes the file it wrote under the old one.
    await waitFor(() => fileIs(onDisk("Notes", "notes/b.md"), text), { what: "the moved file on disk" });
    await waitFor(() => !existsSync(onDisk("Notes", "notes/a.md")), { what: "the old name gone from disk" });

    ok(await tq(["rm", "notes/b.md"]), "tq rm");
    assert.ok(!(await listed([])).includes("notes/b.md"));
    await waitFor(() => !existsSync(onDisk("Notes", "notes/b.md")), { what: "the removed file gone from disk" });
    const again = await tq(["mv", "notes/b.md", "notes/c.md"]);
    assert.equal(again.code, 1, "moving a removed file fails");
    assert.equal(again.err.trim(), "tq: no such file: notes/b.md");
  });

  // Opening the path's document would mint a file id, so an empty entry
  // would appear in the workspace (and on every device): the read answers
  // without opening it.
  it("reading a path that is not in the workspace answers empty and creates nothing", async () => {
    assert.deepEqual(await tq(["-w", "Notes", "cat", "notes/never.md"]), { code: 0, out: "", err: "" });
    assert.ok(!(await listed(["-w", "Notes"])).includes("notes/never.md"), "the read left an entry behind");
  });

  it("-w attaches a workspace that is not open, reads and writes it; its folder and the other device get the file", async () => {
    assert.ok((await listed(["-w", "Archive"])).includes("old/letter.txt"));
    const cat = await tq(["-w", "Archive", "cat", "old/letter.txt"]);
    ok(cat, "tq -w Archive cat");
    assert.equal(cat.out, "kept in the archive\n");
    ok(await tq(["-w", "Archive", "write", "from-agent.md"], { input: "filed by the agent\n" }), "tq -w Archive write");
    // The page stays where it was; with two workspaces attached a command must name one.
    assert.equal(await h.page("return location.pathname"), `/w/${notes}`);
    const unnamed = await tq(["ls"]);
    assert.equal(unnamed.code, 1);
    assert.equal(unnamed.err.trim(), "tq: multiple workspaces attached: specify which (id or name)");
    assert.equal(JSON.parse((await tq(["-w", "Notes", "status"])).out).workspaceId, notes);
    assert.equal(JSON.parse((await tq(["-w", archive, "status"])).out).name, "Archive");
    assert.equal((await tq(["-w", "Archive", "cat", "from-agent.md"])).out, "filed by the agent\n");
    // The attached workspace is mirrored like any other: both files in its folder.
    await waitFor(() => fileIs(onDisk("Archive", "from-agent.md"), "filed by the agent\n") && fileIs(onDisk("Archive", "old/letter.txt"), "kept in the archive\n"), {
      timeout: 30_000,
      what: "the attached workspace's files on disk",
    });
    // And it went through the service: the other device reads it.
    const seen = await p.secondDevice({ workspace: "Archive", writes: [], reads: ["from-agent.md"] });
    assert.equal(seen.workspaceId, archive);
    assert.deepEqual(seen.texts, { "from-agent.md": "filed by the agent\n" });
  });

  it("the MCP server over stdio lists, writes and reads the same files, and the write reaches the other device", async () => {
    const call = (id, name, args) => ({ jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: args } });
    // One call at a time: the list and the read need the write before them, and the server runs
    // calls that are sent together side by side.
    const answers = await runMcp(join(p.home, ".tovrin", "tq-mcp.mjs"), [
      { jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2024-11-05" } },
      { jsonrpc: "2.0", method: "notifications/initialized" },
      { jsonrpc: "2.0", id: 2, method: "tools/list" },
      call(3, "tq_write", { workspace: "Notes", path: "mcp/m.md", content: "from the MCP server\n" }),
      call(4, "tq_list", { workspace: "Notes" }),
      call(5, "tq_read", { workspace: "Notes", path: "mcp/m.md" }),
      call(6, "tq_list", { workspace: "Archive" }),
      call(7, "tq_mv", { workspace: "Notes", from: "mcp/absent.md", to: "mcp/b.md" }),
    ], toolEnv, { inTurn: true });
    const byId = Object.fromEntries(answers.map((a) => [a.id, a]));
    assert.equal(byId[1].result.serverInfo.name, "tovrin");
    const tools = byId[2].result.tools.map((t) => t.name);
    for (const name of ["tq_list", "tq_read", "tq_write", "tq_rm", "tq_mv"]) assert.ok(tools.includes(name), name);
    assert.notEqual(byId[3].result.isError, true, JSON.stringify(byId[3]));
    assert.ok(byId[4].result.content[0].text.includes("mcp/m.md"), byId[4].result.content[0].text);
    assert.ok(byId[5].result.content[0].text.includes("from the MCP server\\n"), byId[5].result.content[0].text);
    assert.ok(byId[6].result.content[0].text.includes("from-agent.md"), byId[6].result.content[0].text);
    assert.equal(byId[7].result.isError, true);
    assert.equal(byId[7].result.content[0].text, "error: no such file: mcp/absent.md");
    await waitFor(() => fileIs(onDisk("Notes", "mcp/m.md"), "from the MCP server\n"), { what: "the MCP server's file on disk" });
    assert.equal((await tq(["-w", "Notes", "cat", "mcp/m.md"])).out, "from the MCP server\n");
    const seen = await p.secondDevice({ workspace: "Notes", writes: [], reads: ["mcp/m.md"] });
    assert.deepEqual(seen.texts, { "mcp/m.md": "from the MCP server\n" });
  });

  it("the storage settings measure the folder the agent wrote into", async () => {
    await openStorageSettings();
    assert.ok(await h.clickButton("Recalculate"), "the Recalculate button");
    const usage = () => h.page("return document.querySelector('[data-testid=disk-usage]')?.textContent ?? ''");
    await waitFor(async () => /\d/.test(await usage()), { timeout: 10_000, what: "a size in Disk usage" }).catch(async (e) => {
      // Say what the host answers for the same folder.
      const listing = await p.app().session.evalPromise(
        "return window.tqFs.fsList(args[0]).then((l) => 'listed ' + l.length + ' files', (e) => 'refused: ' + e);",
        join(p.home, "Tovrin"),
      );
      throw new Error(`${e.message}; it shows "${await usage()}", and the host's listing of the folder ${listing}`);
    });
  });

  it("a click turns access off: the endpoint file goes and the tool says local access is off", async () => {
    await openStorageSettings();
    assert.equal(await switchState(), "true");
    await clickSwitch();
    await waitFor(async () => (await switchState()) === "false", { what: "the switch off" });
    await waitFor(() => !existsSync(endpointFile()), { what: "the endpoint file removed" });
    for (const args of [["ls"], ["-w", "Archive", "cat", "old/letter.txt"]]) {
      const r = await tq(args);
      assert.equal(r.code, 1, args.join(" "));
      assert.match(r.err, /^tq: no agent seat configured and local agent access is off/, args.join(" "));
    }
  });

  it("after a restart with access left on, the tool reaches the program again", async () => {
    await clickSwitch();
    await waitFor(async () => (await switchState()) === "true", { what: "the switch on again" });
    await waitFor(() => existsSync(endpointFile()), { what: "the endpoint file" });
    const before = JSON.parse(readFileSync(endpointFile(), "utf8"));
    await p.restart();
    // The session comes back without signing in, and with it the server.
    await waitFor(async () => (await h.page("return location.pathname")).startsWith("/w/"), { timeout: 30_000, what: "a workspace after the restart" });
    await openWorkspace(notes);
    let last = null;
    const r = await waitFor(async () => {
      last = await tq(["cat", "mcp/m.md"]);
      return last.code === 0 ? last : null;
    }, { timeout: 30_000, interval: 500, what: "the tool to work after the restart" }).catch((e) => {
      throw new Error(`${e.message}; the tool's last answer: ${last?.err.trim()}`);
    });
    assert.equal(r.out, "from the MCP server\n");
    const now = JSON.parse(readFileSync(endpointFile(), "utf8"));
    assert.notEqual(now.token, before.token, "a new run has a new token");
    await openStorageSettings();
    assert.equal(await switchState(), "true", "the switch shows access on after the restart");
  });
});
