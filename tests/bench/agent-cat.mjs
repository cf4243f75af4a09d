// Benchmark: `tq cat` of a small file through the running program (Node
// start-up, endpoint file, the host's loopback server, the event to the main
// window's page and the answer back), beside bare Node start-up measured in
// the same run by src/cli/bench/tq-cat.mjs.
//
//   node tests/bench/agent-cat.mjs [--calls 100]
//
// Needs the build (build/desktop/tovrin, or TQ_TOVRIN_BIN) and the end-to-end
// tools (Xvfb, WebKitWebDriver). The page answers "read" with a listener the
// benchmark installs in the agent bridge's place, so the figures are the
// host's and the tool's share of a request, without a workspace's own work.
import { spawn } from "node:child_process";
import { join } from "node:path";
import { launch } from "../e2e/lib/launch.mjs";
import { NODE, REPO, TOVRIN } from "../e2e/lib/paths.mjs";

const at = process.argv.indexOf("--calls");
const calls = at === -1 ? "100" : process.argv[at + 1];
const content = "# small file\n\n" + "a line of notes\n".repeat(20);

const app = await launch({ binary: TOVRIN });
try {
  await app.session.evalPromise(
    `const [content] = args;
     window.__TQ_HOST__.listen("tq://agent-request", (p) => {
       const answer = p.op === "read"
         ? { ok: true, data: { path: p.args.path, content } }
         : { ok: false, error: "unknown op: " + p.op };
       window.__TQ_HOST__.invoke("tq_agent_respond", { id: p.id, ...answer });
     });
     await window.__TQ_HOST__.invoke("tq_agent_enable");
     return true;`,
    content,
  );
  const env = { ...app.env, TQ_SEATS_DIR: join(app.home, ".tovrin", "seats") };
  delete env.TQ_SEAT;
  delete env.TQ_AGENT_FILE;
  delete env.TQ_CHANNEL;
  const bench = join(REPO, "src", "cli", "bench", "tq-cat.mjs");
  const tool = join(app.home, ".tovrin", "tq.mjs");
  const code = await new Promise((resolve, reject) => {
    const child = spawn(NODE, [bench, "--tool", tool, "--calls", calls, "--path", "notes/small.md"], {
      env,
      stdio: "inherit",
    });
    child.on("error", reject);
    child.on("close", resolve);
  });
  process.exitCode = code;
} finally {
  await app.stop();
}
