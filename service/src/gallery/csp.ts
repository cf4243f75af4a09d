// The content security policy a gallery version runs under in its live
// frame: the very policy the host's app scheme serves an app with (widened
// by the version's declared hosts), taken from the one place it is written.
import { appCsp } from "../../../src/web/apps/app-csp.ts";

export { appCsp };

export const DEFAULT_APP_CSP = appCsp([]);
