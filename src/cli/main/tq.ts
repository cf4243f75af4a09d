// Process entry of the command-line tool: wires the run to the real streams
// and ends the process only once standard output has taken everything.
import { runTq } from '../tq.ts';

function readStdin(): Promise<string> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    process.stdin.on('data', (chunk: Buffer) => chunks.push(chunk));
    process.stdin.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    process.stdin.on('error', reject);
  });
}

/**
 * A pipe to a slow reader may still hold output when the run is done; exiting
 * at once would cut it. Any pending socket or timer must not keep the process
 * alive either, so the exit is explicit.
 */
function exitWhenWritten(status: number): void {
  process.stdout.on('error', () => {});
  if (process.stdout.destroyed || process.stdout.writableEnded) process.exit(status);
  let done = false;
  const finish = () => {
    if (done) return;
    done = true;
    process.exit(status);
  };
  process.stdout.once('drain', finish);
  process.stdout.once('error', finish);
  process.stdout.once('close', finish);
  try {
    if (process.stdout.write('')) finish();
  } catch {
    finish();
  }
}

// A reader that went away (`tq cat big.txt | head`) is not a failure of the
// run; without a handler the broken pipe would end it with a stack trace.
process.stdout.on('error', () => {});

const status = await runTq(process.argv.slice(2), {
  out: (text) => void process.stdout.write(text),
  err: (text) => void process.stderr.write(text),
  stdinIsTTY: Boolean(process.stdin.isTTY),
  readStdin,
});
if (status === 0) exitWhenWritten(0);
else {
  // The failure line must be complete before the process goes.
  process.stdout.on('error', () => {});
  process.stderr.write('', () => process.exit(status));
}
