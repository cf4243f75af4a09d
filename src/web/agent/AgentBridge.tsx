// Mounted once by the routes: starts the agent bridge on the desktop and ends
// its subscription when the routes go away. It renders nothing.
import { useEffect } from 'react';
import { hasHost } from '../lib/host.ts';
import { agentBridge, startAgentBridge, type AgentBridgeCore } from './bridge.ts';

export interface AgentBridgeProps {
  /** The platform the client runs on; the bridge runs only on "desktop". */
  platform?: string;
  bridge?: AgentBridgeCore;
}

export function AgentBridge({ platform, bridge = agentBridge }: AgentBridgeProps) {
  const desktop = (platform ?? (hasHost() ? 'desktop' : 'web')) === 'desktop';
  useEffect(() => {
    if (!desktop) return;
    return startAgentBridge(bridge);
  }, [desktop, bridge]);
  return null;
}
