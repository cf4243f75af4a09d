import { useEffect, useState } from 'react';

export const MOBILE_QUERY = '(max-width: 767px)';
export const TOUCH_QUERY = '(pointer: coarse) and (hover: none)';

function useMedia(query: string): boolean {
  const [matches, setMatches] = useState(false);
  useEffect(() => {
    if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return;
    const mq = window.matchMedia(query);
    const update = () => setMatches(mq.matches);
    update();
    mq.addEventListener('change', update);
    return () => mq.removeEventListener('change', update);
  }, [query]);
  return matches;
}

/** Both false until they can be evaluated, so the first render is the wide layout. */
export const useIsMobile = () => useMedia(MOBILE_QUERY);
export const useIsTouch = () => useMedia(TOUCH_QUERY);
