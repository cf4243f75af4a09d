// The catalog of glyphs a person can pick for an app: names, the labels the
// picker shows and searches, and their categories.

import { ICON_CATEGORIES, ICON_NAMES_BY_CATEGORY, type IconCategory } from './icon-glyphs.ts';

export { ICON_CATEGORIES, type IconCategory };

export interface IconCatalogEntry {
  name: string;
  label: string;
  category: IconCategory;
}

const LABELS: Readonly<Record<string, string>> = {
  'list-checks': 'Checklist',
  'list-todo': 'To-do',
  'layout-grid': 'Grid',
  'plus-circle': 'Add',
  'clipboard-list': 'Checklist board',
  'file-text': 'File',
  'file-code': 'Code file',
  'book-open': 'Open book',
  'pen-tool': 'Pen',
  'scroll-text': 'Scroll',
  'alarm-clock': 'Alarm',
  cpu: 'CPU',
  'git-branch': 'Branch',
  'dollar-sign': 'Dollar',
  'credit-card': 'Card',
  lightbulb: 'Idea',
  'piggy-bank': 'Savings',
  'shopping-cart': 'Cart',
  'shopping-bag': 'Bag',
  'map-pin': 'Pin',
  'message-square': 'Message',
  users: 'People',
  user: 'Person',
  dna: 'DNA',
  utensils: 'Dining',
  'chef-hat': 'Cooking',
  dumbbell: 'Fitness',
  footprints: 'Steps',
  gamepad: 'Games',
  dices: 'Dice',
  'graduation-cap': 'Graduation',
};

export function iconLabel(name: string): string {
  if (LABELS[name]) return LABELS[name];
  const words = name.replace(/-/g, ' ');
  return words.charAt(0).toUpperCase() + words.slice(1);
}

export const ICON_CATALOG: readonly IconCatalogEntry[] = Object.freeze(
  ICON_CATEGORIES.flatMap((category) => ICON_NAMES_BY_CATEGORY[category].map((name) => ({ name, label: iconLabel(name), category }))),
);

/** The entries of a category (any, for "all") whose name or label holds the search text. */
export function searchIcons(query: string, category: IconCategory | 'all'): IconCatalogEntry[] {
  const q = query.trim().toLowerCase();
  return ICON_CATALOG.filter(
    (e) => (category === 'all' || e.category === category) && (!q || e.name.includes(q) || e.label.toLowerCase().includes(q)),
  );
}
