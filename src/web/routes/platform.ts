// Which build the client runs in. This program fixes it to "desktop" at
// start-up; "web" is only the default of a tree without a provider.
import { createContext, createElement, useContext, type ReactNode } from 'react';

export type Platform = 'web' | 'desktop';

const PlatformContext = createContext<Platform>('web');

export function PlatformProvider({ platform, children }: { platform: Platform; children?: ReactNode }) {
  return createElement(PlatformContext.Provider, { value: platform }, children);
}

export function usePlatform(): Platform {
  return useContext(PlatformContext);
}
