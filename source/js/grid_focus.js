// The grid's keyboard focus: one Tab stop for the whole grid (the tile that has the focus, or had it
// last, has tabindex 0 and every other tile -1, as the options of a listbox move the focus among
// themselves), and the tile a key moves it to. The tiles are the folder's records: a key may lead to a
// tile that is not an element yet, which the grid then scrolls to.

import {
  columns, nextValidTile, pageTiles, revealTile, setTabStop, tabStopIndex, tileCount, tileElement, tileIndexOf,
} from './folder_view.js';
import { listCon } from './state.js';

/** The tile holding the grid's Tab stop; -1 for none. */
export function currentTile() {
  return tabStopIndex();
}

/** Moves the focus to tile `i` (and the grid's Tab stop with it), scrolled into sight. */
export function focusTile(i) {
  // The tile holding the Tab stop is an element wherever it lies: it takes the focus before the grid
  // scrolls, so that the focus never falls to the page while the tile it leaves goes.
  setTabStop(i);
  const element = tileElement(i);
  if (element) element.focus({ preventScroll: true });
  revealTile(i);
}

listCon.addEventListener('focusin', (e) => {
  const i = tileIndexOf(e.target.closest('.tile'));
  if (i >= 0 && !e.target.closest('.tile').classList.contains('invalid')) setTabStop(i);
});

/** The tile with a key nearest to `i`, looking first in direction `step`; -1 for none. */
function validNear(i, step) {
  const at = nextValidTile(i - step, step);
  return at >= 0 ? at : nextValidTile(i, -step);
}

/**
 * The tile a navigation key leads to from tile `from` (-1: none): the arrows by one tile or one row,
 * Home and End to the first and last, PageUp and PageDown by a page of rows. -1 for any other key, or
 * an empty grid.
 */
export function tileForKey(from, key) {
  const count = tileCount();
  const last = nextValidTile(count, -1);
  if (last < 0) return -1;
  if (from < 0 || from >= count) return key === 'End' ? last : nextValidTile(-1, 1);
  const across = columns || 1;
  const steps = {
    ArrowLeft: -1, ArrowRight: 1, ArrowUp: -across, ArrowDown: across,
    PageUp: -pageTiles(), PageDown: pageTiles(), Home: -count, End: count,
  };
  if (!(key in steps)) return -1;
  const to = Math.min(count - 1, Math.max(0, from + steps[key]));
  return validNear(to, steps[key] < 0 ? -1 : 1);
}
