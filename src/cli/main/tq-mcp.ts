// Process entry of the MCP server: one JSON-RPC message per stdin line, one
// answer per stdout line, each answer written whole in a single write.
import { createInterface } from 'node:readline';
import { createMcpServer } from '../tq-mcp.ts';

process.stdout.on('error', () => {});
const server = createMcpServer({ write: (line) => void process.stdout.write(line + '\n') });
const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on('line', (line) => server.handleLine(line));
lines.on('close', () => {
  void server.close().then(() => {
    process.stdout.write('', () => process.exit(0));
  });
});
