// The tool files the program writes into ~/.tovrin, run as an agent runs them.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join } from "node:path";
import { NODE } from "./paths.mjs";

/**
 * The environment a tool sees beside the program: its HOME and the seat
 * folder inside it, and none of the variables that would pick a seat.
 */
export function toolEnvOf(app) {
  const env = { ...app.env, TQ_SEATS_DIR: join(app.home, ".tovrin", "seats") };
  delete env.TQ_SEAT;
  delete env.TQ_AGENT_FILE;
  delete env.TQ_CHANNEL;
  return env;
}

/**
 * An agent's `tq` in a HOME of its own (read at each call, since tests make it
 * once the program is up): resolves the tool's output and fails the step on a
 * non-zero exit, naming the command and what the tool said.
 */
export function agentTool(file, home) {
  return async (args) => {
    const r = await runTool(file, args, toolEnvOf({ env: process.env, home: home() }));
    assert.equal(r.code, 0, `tq ${args.join(" ")}: ${r.err}`);
    return r.out;
  };
}

/**
 * Runs a tool file; resolves {code, out, err}. With `input` the text is its
 * stdin (a pipe, as in `printf ... | tq write`); without, stdin is closed.
 */
export function runTool(file, args, env, { input } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(NODE, [file, ...args], { env, stdio: [input === undefined ? "ignore" : "pipe", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.on("error", reject);
    child.on("close", (code) => resolve({ code, out, err }));
    if (input !== undefined) child.stdin.end(input);
  });
}

/**
 * Speaks to the MCP server file over stdio: sends the lines, ends input, resolves the answer lines.
 * The server runs calls side by side and answers each as it finishes, so calls sent together
 * reach the program in no set order. With `inTurn` each request waits for its answer before the
 * next line goes out, as an agent does when a call needs what the one before it did.
 */
export function runMcp(file, messages, env, { inTurn = false } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(NODE, [file], { env, stdio: ["pipe", "pipe", "pipe"] });
    let out = "";
    const answers = () => out.split("\n").slice(0, -1).filter(Boolean).map((l) => JSON.parse(l));
    let waiting = null;
    const check = () => {
      if (waiting && (child.exitCode !== null || answers().some((a) => a.id === waiting.id))) waiting.go();
    };
    child.stdout.on("data", (d) => {
      out += d;
      check();
    });
    child.stdin.on("error", () => {});
    child.on("error", reject);
    child.on("close", () => {
      waiting?.go();
      resolve(out.split("\n").filter(Boolean).map((l) => JSON.parse(l)));
    });
    if (!inTurn) {
      child.stdin.end(messages.map((m) => JSON.stringify(m) + "\n").join(""));
      return;
    }
    (async () => {
      for (const m of messages) {
        if (child.exitCode !== null) break;
        child.stdin.write(JSON.stringify(m) + "\n");
        if (m.id === undefined || m.id === null) continue;
        await new Promise((go) => {
          waiting = { id: m.id, go };
          check();
        });
        waiting = null;
      }
      child.stdin.end();
    })();
  });
}
