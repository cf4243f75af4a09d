// The library's board: the person's groups of apps and the ungrouped rest,
// each a drag-and-drop list. Apps move between lists of the group "tq-apps";
// the groups themselves reorder by their own handles.

import { useDragAndDrop } from '@formkit/drag-and-drop/react';
import { GripVertical, Trash2 } from 'lucide-react';
import { useEffect, useRef, type ReactNode } from 'react';
import { groupApps, sortAppsByOrder, type AppGroup, type NamedApp } from '../apps/arrangement.ts';
import { dropGroup } from './board-edits.ts';

export const APPS_DND_GROUP = 'tq-apps';

type Named = NamedApp;

export interface AppSortListProps<T extends Named> {
  /** A group id, null for the ungrouped list; absent when apps may not move between lists. */
  groupId?: string | null;
  items: readonly T[];
  onSort(names: string[]): void;
  onMoveApp?(name: string, group: string | null, index: number): void;
  emptyHint?: string;
  renderRow(entry: T): ReactNode;
}

export function AppSortList<T extends Named>({ groupId, items, onSort, onMoveApp, emptyHint, renderRow }: AppSortListProps<T>) {
  const moves = groupId !== undefined && !!onMoveApp;
  const handlers = useRef({ onSort, onMoveApp });
  handlers.current = { onSort, onMoveApp };
  const names = items.map((i) => i.name);
  const [parent, values, setValues] = useDragAndDrop<HTMLDivElement, string>(names, {
    dragHandle: '.tq-app-handle',
    draggingClass: 'opacity-60',
    ...(moves ? { group: APPS_DND_GROUP } : {}),
    onSort: (e) => handlers.current.onSort(e.values.map(String)),
    onTransfer: (e) => {
      if (e.targetParent.el !== parent.current) return;
      const group = dropGroup(e.targetParent.el);
      const name = e.draggedNodes[0]?.data.value;
      if (group === undefined || typeof name !== 'string') return;
      handlers.current.onMoveApp?.(name, group, e.targetIndex);
    },
  });
  const key = names.join('\n');
  useEffect(() => {
    setValues(key === '' ? [] : key.split('\n'));
  }, [key, setValues]);
  const byName = new Map(items.map((i) => [i.name, i] as const));
  const empty = values.length === 0 && !!emptyHint;
  return (
    <div
      ref={parent}
      className={empty ? 'tq-app-sort tq-app-sort-empty' : 'tq-app-sort'}
      {...(moves ? { 'data-tq-group': groupId ?? '' } : {})}
    >
      {values.map((name) => {
        const entry = byName.get(name);
        return (
          <div key={name} className="tq-app-sort-row" data-app-row={name}>
            {entry ? renderRow(entry) : null}
          </div>
        );
      })}
      {empty && <p className="tq-app-sort-hint">{emptyHint}</p>}
    </div>
  );
}

export interface GroupSection<T> {
  group: AppGroup;
  apps: T[];
}

export function AppGroupList<T>({
  groups,
  sections,
  onReorder,
  render,
}: {
  groups: readonly AppGroup[];
  sections: readonly GroupSection<T>[];
  onReorder(ids: string[]): void;
  render(section: GroupSection<T> | null): ReactNode;
}) {
  const onReorderRef = useRef(onReorder);
  onReorderRef.current = onReorder;
  const [parent, ids] = useDragAndDrop<HTMLDivElement, string>(
    groups.map((g) => g.id),
    { dragHandle: '.tq-group-handle', draggingClass: 'opacity-60', onSort: (e) => onReorderRef.current(e.values.map(String)) },
  );
  const byId = new Map(sections.map((s) => [s.group.id, s] as const));
  return (
    <div ref={parent} className="tq-app-groups">
      {ids.map((id) => (
        <div key={id} className="tq-app-group-box" data-group-id={id}>
          {render(byId.get(id) ?? null)}
        </div>
      ))}
    </div>
  );
}

export interface AppsBoardProps<T extends Named> {
  workspaceId: string;
  apps: readonly T[];
  groups: readonly AppGroup[];
  searching: boolean;
  order: readonly string[];
  renaming: string | null;
  renameText: string;
  onRenameStart(id: string, name: string): void;
  onRenameText(text: string): void;
  onRenameCommit(id: string): void;
  onRenameCancel(): void;
  onDelete(id: string): void;
  onSortGroup(id: string, names: string[]): void;
  onSortLoose(names: string[]): void;
  onMoveApp(name: string, group: string | null, index: number): void;
  onReorderGroups(ids: string[]): void;
  onNewGroup(): void;
  renderRow(entry: T): ReactNode;
}

export function AppsBoard<T extends Named>(props: AppsBoardProps<T>) {
  const { apps, groups, searching, order, renderRow } = props;
  const sort = (list: readonly T[]) => sortAppsByOrder(list, order);
  if (searching) {
    return <AppSortList items={sort(apps)} onSort={props.onSortLoose} renderRow={renderRow} />;
  }
  const { sections, loose } = groupApps(apps, groups, sort);
  const idsKey = groups.map((g) => g.id).join(',');
  return (
    <div className="tq-apps-board">
      {sections.length > 0 && (
        <AppGroupList
          key={idsKey}
          groups={groups}
          sections={sections}
          onReorder={props.onReorderGroups}
          render={(section) => (section ? <GroupSectionView section={section} {...props} /> : <div />)}
        />
      )}
      {sections.length > 0 && (
        <h3 className="tq-apps-section-head">
          Ungrouped <span className="tq-muted">{loose.length}</span>
        </h3>
      )}
      <AppSortList
        groupId={null}
        items={loose}
        onSort={props.onSortLoose}
        onMoveApp={props.onMoveApp}
        emptyHint={sections.length > 0 ? 'Drag an app here to ungroup it' : undefined}
        renderRow={renderRow}
      />
      <button type="button" className="tq-apps-new-group" title="Group apps in your sidebar (only for you)" onClick={props.onNewGroup}>
        + New group
      </button>
    </div>
  );
}

function GroupSectionView<T extends Named>({ section, ...props }: { section: GroupSection<T> } & AppsBoardProps<T>) {
  const { group, apps } = section;
  const editing = props.renaming === group.id;
  return (
    <section className="tq-apps-group" aria-label={group.name}>
      <div className="tq-apps-group-head">
        <span className="tq-group-handle" title="Drag to reorder groups">
          <GripVertical size={14} aria-hidden="true" />
        </span>
        {editing ? (
          <input
            className="tq-input tq-apps-group-rename"
            autoFocus
            placeholder={group.name}
            aria-label="Group name"
            value={props.renameText}
            onChange={(e) => props.onRenameText(e.target.value)}
            onBlur={() => props.onRenameCommit(group.id)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') props.onRenameCommit(group.id);
              else if (e.key === 'Escape') props.onRenameCancel();
            }}
          />
        ) : (
          <button type="button" className="tq-apps-group-name" title="Rename this group" onClick={() => props.onRenameStart(group.id, group.name)}>
            {group.name}
          </button>
        )}
        <span className="tq-muted">{apps.length}</span>
        <button
          type="button"
          className="tq-apps-group-remove"
          title="Remove the group (its apps stay, ungrouped)"
          aria-label={`Remove the ${group.name} group`}
          onClick={() => props.onDelete(group.id)}
        >
          <Trash2 size={13} aria-hidden="true" />
        </button>
      </div>
      <AppSortList
        groupId={group.id}
        items={apps}
        onSort={(names) => props.onSortGroup(group.id, names)}
        onMoveApp={props.onMoveApp}
        emptyHint="Drag an app here"
        renderRow={props.renderRow}
      />
    </section>
  );
}
