// Talks to the probe of the fixture app (fixtures/jot-app) in the mounted app
// frame: posts {tqProbe, op, args} to the frame's window and waits for its
// {tqProbeAnswer, ok, value | error}.

/** `session` is the WebDriver session; rejects with the app's error text, or when no answer comes in 20 s. */
export function appProbe(session, op, ...args) {
  return appProbeWithin(session, 20_000, op, ...args);
}

/**
 * The same with a limit of its own: a message posted before the app's script
 * listens is lost, so a wait for the app to come up asks often and briefly.
 */
export function appProbeWithin(session, ms, op, ...args) {
  return session.evalPromise(
    `const [op, rest, ms] = args;
     const frame = document.querySelector('iframe[data-tq-app-frame]');
     if (!frame || !frame.contentWindow) throw new Error('no app frame');
     const id = Math.random();
     return await new Promise((resolve, reject) => {
       const t = setTimeout(() => { removeEventListener('message', on); reject(new Error('the app did not answer ' + op)); }, ms);
       function on(e) {
         if (e.source !== frame.contentWindow || !e.data || e.data.tqProbeAnswer !== id) return;
         clearTimeout(t); removeEventListener('message', on);
         e.data.ok ? resolve(e.data.value) : reject(new Error(e.data.error));
       }
       addEventListener('message', on);
       frame.contentWindow.postMessage({ tqProbe: id, op, args: rest }, '*');
     });`,
    op,
    args,
    ms,
  );
}
