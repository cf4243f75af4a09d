// What the apps route's location asks of the apps page: a view, a move of the
// older gallery query to the gallery view, and whether the new-app panel is open
// and at which door.

import { appsBrowseHref, appsTabFromQuery, withoutTabQuery, type AppsView } from '../routes/links.ts';
import { addAppDoorFromQuery, type AddAppDoor } from './add-app.ts';

export interface AppsRouteState {
  view: AppsView;
  /** Where to replace the location with, when the query is an older form. */
  redirect: string | null;
  /** The new-app panel asked for by the query. */
  newOpen: boolean;
  door: AddAppDoor | null;
}

export function appsRouteState(workspaceId: string, view: AppsView | null, search: string): AppsRouteState {
  const v = view ?? 'library';
  const query = new URLSearchParams(search.startsWith('?') ? search.slice(1) : search);
  const library = v === 'library';
  return {
    view: v,
    redirect: library && appsTabFromQuery(query) === 'gallery' ? appsBrowseHref(workspaceId, withoutTabQuery(query)) : null,
    newOpen: library && query.get('new') === '1',
    door: library ? addAppDoorFromQuery(query.get('door')) : null,
  };
}
