// The docs reader: a list of the built-in documents and the one shown.
// Choosing a document is local state on purpose: it touches neither the
// address nor the history, so Back leaves the docs instead of paging them.

import { useEffect, useRef, useState } from 'react';
import { useIsMobile } from '../shell/media';
import { DOCS, docGroups, type DocEntry } from './docs';
import { findDoc } from './docs-core';
import { handleDocLinkClick } from './doc-links';
import './docs.css';
import { Select } from '../controls/Select.tsx';

function initialSelection(docs: DocEntry[], initialSlug: string | null | undefined): string {
  return findDoc(docs, initialSlug)?.slug ?? '';
}

export function DocsPage({ initialSlug }: { initialSlug?: string | null }) {
  const [slug, setSlug] = useState(() => initialSelection(DOCS, initialSlug));
  const narrow = useIsMobile();
  const scrollRef = useRef<HTMLDivElement>(null);
  const doc = findDoc(DOCS, slug);

  useEffect(() => {
    scrollRef.current?.scrollTo?.({ top: 0 });
  }, [slug]);

  if (!doc) return null;

  const article = (
    <div className="tq-docs-scroll" ref={scrollRef}>
      <article className="tq-doc-prose" onClick={(e) => handleDocLinkClick(e.nativeEvent)}>
        <h1>{doc.title}</h1>
        <div dangerouslySetInnerHTML={{ __html: doc.html }} />
      </article>
    </div>
  );

  const docOptions = docGroups.flatMap((g) => g.docs.map((d) => ({ value: d.slug, label: d.title, group: g.name })));

  if (narrow) {
    return (
      <div className="tq-docs tq-docs-narrow">
        <div className="tq-docs-select">
          Document
          <Select ariaLabel="Document" value={doc.slug} options={docOptions} onChange={setSlug} />
        </div>
        {article}
      </div>
    );
  }

  return (
    <div className="tq-docs">
      <nav className="tq-docs-nav" aria-label="Docs">
        {docGroups.map((g) => (
          <div className="tq-docs-group" key={g.name}>
            <h2 className="tq-docs-group-name">{g.name}</h2>
            {g.docs.map((d) => (
              <button
                key={d.slug}
                type="button"
                className="tq-docs-item"
                aria-current={d === doc ? 'true' : undefined}
                onClick={() => setSlug(d.slug)}
              >
                {d.title}
              </button>
            ))}
          </div>
        ))}
      </nav>
      {article}
    </div>
  );
}
