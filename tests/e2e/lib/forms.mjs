// The service's form pages driven by a script that acts as a browser (keeps
// cookies, posts the hidden CSRF field back), and plain bearer calls.
import { createServer } from "node:http";

/** A browser without script for the service's form pages: keeps cookies between requests. */
export function formBrowser(base) {
  const jar = new Map();
  const keep = (res) => {
    for (const line of res.headers.getSetCookie?.() ?? []) {
      const [pair] = line.split(";");
      const at = pair.indexOf("=");
      jar.set(pair.slice(0, at).trim(), pair.slice(at + 1));
    }
    return res;
  };
  const cookie = () => [...jar].map(([k, v]) => `${k}=${v}`).join("; ");
  return {
    async get(path) {
      const res = keep(await fetch(new URL(path, base), { headers: { cookie: cookie() }, redirect: "manual" }));
      return { status: res.status, html: await res.text(), location: res.headers.get("location") };
    },
    /** Posts the form on `path` with its hidden CSRF field taken from the page `html`. */
    async post(path, html, fields) {
      const csrf = /name="csrf" value="([^"]+)"/.exec(html)?.[1];
      if (!csrf) throw new Error(`no form on ${path}:\n${html.slice(0, 500)}`);
      const res = keep(
        await fetch(new URL(path, base), {
          method: "POST",
          headers: { cookie: cookie(), "content-type": "application/x-www-form-urlencoded" },
          body: new URLSearchParams({ csrf, ...fields }),
          redirect: "manual",
        }),
      );
      return { status: res.status, html: await res.text(), location: res.headers.get("location") };
    },
  };
}

/** A session bearer for `email` through the service's desktop sign-in page, as the program's browser hand-off gets one. */
export async function signInToken(base, email, password) {
  const got = new Promise((resolve, reject) => {
    const srv = createServer((req, res) => {
      const q = new URL(req.url, "http://127.0.0.1").searchParams;
      res.end("ok");
      srv.close();
      if (q.get("token")) resolve(q.get("token"));
      else reject(new Error(`sign-in callback without a token: ${req.url}`));
    });
    srv.listen(0, "127.0.0.1", async () => {
      try {
        const { port } = srv.address();
        const b = formBrowser(base);
        const form = await b.get(`/desktop-auth?port=${port}&state=e2e`);
        const done = await b.post("/desktop-auth", form.html, { port: String(port), state: "e2e", email, password, action: "sign-in" });
        if (done.status !== 303 || !done.location) throw new Error(`sign-in refused (${done.status}): ${done.html.slice(0, 300)}`);
        await fetch(done.location);
      } catch (e) {
        srv.close();
        reject(e);
      }
    });
  });
  return got;
}

/** A JSON call to the service with a bearer. */
export async function api(base, token, method, path, body) {
  const headers = { authorization: `Bearer ${token}` };
  if (body !== undefined) headers["content-type"] = "application/json";
  const res = await fetch(new URL(path, base), { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const json = await res.json().catch(() => null);
  return { status: res.status, json };
}
