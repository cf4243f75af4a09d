// A private X display for one test file. -displayfd lets the server pick a
// free display number and tell us which.
import { Child } from "./proc.mjs";

export async function startXvfb({ width = 1920, height = 1080 } = {}) {
  const child = new Child("Xvfb", "Xvfb", ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp"], {
    stdio: ["ignore", "pipe", "pipe", "pipe"],
  });
  const fd3 = child.proc.stdio[3];
  const display = await new Promise((res, rej) => {
    let buf = "";
    const timer = setTimeout(() => rej(new Error(`Xvfb did not report a display:\n${child.output}`)), 10_000);
    fd3.on("data", (d) => {
      buf += d.toString();
      const m = /^(\d+)\n/.exec(buf);
      if (m) {
        clearTimeout(timer);
        res(`:${m[1]}`);
      }
    });
    child.done.then(() => {
      clearTimeout(timer);
      rej(new Error(`Xvfb exited early:\n${child.output}`));
    });
  });
  fd3.destroy();
  return { display, stop: () => child.stop() };
}
