// Sync relay entry point. The server calls registerSync(app) once at start-up;
// the relay attaches itself to the app's HTTP server and store from there.
export function registerSync(_app: unknown): void {
  // Filled in as the relay lands.
}
