// The frame around every signed-in page: toolbar, sidebar pane, content and
// right panel on a wide window; drawers that slide over the content on a
// narrow one. It only lays out what the page published.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useLocation } from 'react-router';
import { PanelLeft, PanelRight } from 'lucide-react';
import { resizedWidth } from './shell-chrome';
import { useIsMobile, useIsTouch } from './media';
import type { ShellLayoutOptions } from './shell-status';

const DRAWER_MS = 200;

function ResizeHandle({ side, width, onResize }: { side: 'left' | 'right'; width: number; onResize: (w: number) => void }) {
  const onPointerDown = (e: React.PointerEvent) => {
    e.preventDefault();
    const startX = e.clientX;
    const startWidth = width;
    const body = document.body;
    const prevCursor = body.style.cursor;
    const prevSelect = body.style.userSelect;
    body.style.cursor = 'col-resize';
    body.style.userSelect = 'none';
    const move = (ev: PointerEvent) => onResize(resizedWidth(side, startWidth, startX, ev.clientX));
    const up = () => {
      body.style.cursor = prevCursor;
      body.style.userSelect = prevSelect;
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  return <div className="tq-resize-handle" role="separator" aria-orientation="vertical" onPointerDown={onPointerDown} />;
}

/** A drawer that is mounted while open and for its slide-out. */
function useDrawer(open: boolean) {
  const [mounted, setMounted] = useState(open);
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (open) {
      setMounted(true);
      const raf = requestAnimationFrame(() => setShown(true));
      return () => cancelAnimationFrame(raf);
    }
    setShown(false);
    const t = setTimeout(() => setMounted(false), DRAWER_MS);
    return () => clearTimeout(t);
  }, [open]);
  return { mounted, shown };
}

function Drawer({ side, open, onClose, children }: { side: 'left' | 'right'; open: boolean; onClose: () => void; children: ReactNode }) {
  const { mounted, shown } = useDrawer(open);
  if (!mounted) return null;
  return (
    <div className="tq-drawer-layer">
      <div className="tq-drawer-backdrop" style={{ opacity: shown ? 1 : 0 }} onClick={onClose} />
      <div className={`tq-drawer tq-drawer-${side}`} data-shown={shown ? 'true' : 'false'}>
        {children}
      </div>
    </div>
  );
}

/**
 * `frameless` draws the content alone, in the same place of the tree as the
 * framed layout, so a page that publishes its layout after its first render
 * is not mounted a second time when the frame appears.
 */
export function AppShellLayout(props: ShellLayoutOptions & { frameless?: boolean }) {
  const {
    headerLeft,
    headerCenter,
    headerRight,
    sidebar: sidebarProp,
    rail,
    children,
    rightPanel,
    leftWidth = 264,
    rightWidth = 360,
    leftCollapsed = false,
    rightCollapsed = true,
    mobileSidebarAsContent = false,
    mobileChromeless = false,
    contentKey,
    contentAnimates = false,
    onToggleLeft,
    onToggleRight,
    onLeftResize,
    onRightResize,
    onDragOver,
    onDragEnter,
    onDragLeave,
    onDrop,
    isDragging = false,
    frameless = false,
  } = props;
  const sidebar = frameless ? undefined : sidebarProp;
  const mobile = useIsMobile();
  const touch = useIsTouch();
  const location = useLocation();
  const [leftOpen, setLeftOpen] = useState(false);
  const [rightOpen, setRightOpen] = useState(false);

  useEffect(() => {
    setLeftOpen(false);
    setRightOpen(false);
  }, [location.pathname, mobile]);

  const lastKey = useRef(contentKey);
  const [animKey, setAnimKey] = useState(0);
  useEffect(() => {
    if (contentKey !== lastKey.current) {
      lastKey.current = contentKey;
      if (contentAnimates) setAnimKey((k) => k + 1);
    }
  }, [contentKey, contentAnimates]);

  const leftShown = mobile ? leftOpen : !leftCollapsed;
  const rightShown = mobile ? rightOpen : !rightCollapsed;
  const showToolbar = !frameless && !(mobile && mobileChromeless);
  const sidebarAsContent = mobile && mobileSidebarAsContent && !!sidebar;

  const toggleLeft = () => (mobile ? setLeftOpen((o) => !o) : onToggleLeft?.());
  const toggleRight = () => (mobile ? setRightOpen((o) => !o) : onToggleRight?.());

  const rootClass = ['tq-app-shell', touch ? 'tq-touch' : '', touch && !mobileChromeless ? 'tq-inset-bottom' : '']
    .filter(Boolean)
    .join(' ');

  return (
    <div className={rootClass} onDragOver={onDragOver} onDragEnter={onDragEnter} onDragLeave={onDragLeave} onDrop={onDrop}>
      {showToolbar && (
        <header className="tq-toolbar" data-tq-drag-region="">
          <div className="tq-toolbar-left">
            {headerLeft}
            {onToggleLeft && !sidebarAsContent && (
              <button
                type="button"
                className="tq-icon-btn"
                title={leftShown ? 'Hide sidebar (⌘B)' : 'Show sidebar (⌘B)'}
                aria-label={leftShown ? 'Hide sidebar' : 'Show sidebar'}
                onClick={toggleLeft}
              >
                <PanelLeft size={16} />
              </button>
            )}
          </div>
          <div className="tq-toolbar-center">{headerCenter}</div>
          <div className="tq-toolbar-right">
            {onToggleRight && (
              <button
                type="button"
                className="tq-icon-btn"
                title={rightShown ? 'Hide panel' : 'Show panel'}
                aria-label={rightShown ? 'Hide panel' : 'Show panel'}
                onClick={toggleRight}
              >
                <PanelRight size={16} />
              </button>
            )}
            {headerRight}
          </div>
        </header>
      )}
      <div className="tq-shell-body">
        {!mobile && sidebar && !leftCollapsed && (
          <aside className="tq-left-pane" style={{ width: leftWidth }}>
            {sidebar}
          </aside>
        )}
        {!mobile && leftCollapsed && rail && <div className="tq-rail">{rail}</div>}
        {!mobile && sidebar && !leftCollapsed && onLeftResize && (
          <ResizeHandle side="left" width={leftWidth} onResize={onLeftResize} />
        )}
        <main className="tq-content">
          {sidebarAsContent ? (
            <div className="tq-sidebar-as-content">{sidebar}</div>
          ) : (
            <div key={animKey} className={animKey > 0 ? 'tq-content-inner tq-content-enter' : 'tq-content-inner'}>
              {children}
            </div>
          )}
        </main>
        {!mobile && rightPanel && !rightCollapsed && onRightResize && (
          <ResizeHandle side="right" width={rightWidth} onResize={onRightResize} />
        )}
        {!mobile && rightPanel && !rightCollapsed && (
          <aside className="tq-right-pane" style={{ width: rightWidth }}>
            {rightPanel}
          </aside>
        )}
      </div>
      {mobile && sidebar && !sidebarAsContent && (
        <Drawer side="left" open={leftOpen} onClose={() => setLeftOpen(false)}>
          {sidebar}
        </Drawer>
      )}
      {mobile && rightPanel && (
        <Drawer side="right" open={rightOpen} onClose={() => setRightOpen(false)}>
          {rightPanel}
        </Drawer>
      )}
      {isDragging && (
        <div className="tq-drop-overlay">
          <span>Drop files or a folder</span>
        </div>
      )}
    </div>
  );
}
