// What a workspace view mounts of the diagnostics.
export { DiagnosticsLinks, type DiagnosticsLinksProps } from './DiagnosticsLinks.tsx';
export { SyncDiagnosticsPage, type SyncDiagnosticsPageProps } from './SyncDiagnosticsPage.tsx';
export { E2eeTestPage, type E2eeTestPageProps } from './E2eeTestPage.tsx';
export { E2eeVerifyPage, type E2eeVerifyPageProps } from './E2eeVerifyPage.tsx';
export { diagnosticsAllowed, diagnosticsLinks, mayWriteWorkspace } from './access.ts';
export { createTestClient, type TestClient } from './test-client.ts';
export { useE2eeTestDoc } from './e2ee-test-doc.ts';
