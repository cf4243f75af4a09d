// Copies the committed fixture files into the build folder and adds a large
// pseudo-random file, which brotli cannot shrink and which spans many of the
// decoder's internal buffers.
import { cpSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const [src, out] = process.argv.slice(2);
mkdirSync(out, { recursive: true });
cpSync(src, out, { recursive: true });
const big = Buffer.alloc(300_001);
let x = 0x2545f491;
for (let i = 0; i < big.length; i++) {
  x ^= x << 13;
  x ^= x >>> 17;
  x ^= x << 5;
  big[i] = x & 0xff;
}
mkdirSync(join(out, "blobs"), { recursive: true });
writeFileSync(join(out, "blobs", "random.bin"), big);
