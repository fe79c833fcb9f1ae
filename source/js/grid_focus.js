// The grid's keyboard focus: one Tab stop for the whole grid (the tile that has the focus, or had it
// last, has tabindex 0 and every other tile -1, as the options of a listbox move the focus among
// themselves), the tile a key moves it to, and the first tile taking it when a folder opens.

import { columns } from './blocks.js';
import { tiles } from './selection.js';
import { gridScroll, listCon } from './state.js';

let current = null;  // the tile holding the grid's Tab stop

function makeCurrent(tile) {
  if (current === tile) return;
  if (current) current.tabIndex = -1;
  current = tile;
  if (tile) tile.tabIndex = 0;
}

/** The tile holding the grid's Tab stop, when it is still on show. */
export function currentTile() {
  return current && current.isConnected ? current : null;
}

/** A view written anew keeps one Tab stop: its first tile, until the focus moves. */
export function keepTabStop() {
  if (currentTile()) return;
  makeCurrent(listCon.querySelector('.tile:not(.invalid)'));
}

/** Moves the focus to `tile` (and the grid's Tab stop with it), scrolled into sight. */
export function focusTile(tile, scroll = true) {
  makeCurrent(tile);
  tile.focus({ preventScroll: true });
  if (scroll) tile.scrollIntoView({ block: 'nearest' });
}

listCon.addEventListener('focusin', (e) => {
  const tile = e.target.closest('.tile');
  if (tile && !tile.classList.contains('invalid')) makeCurrent(tile);
});

/**
 * A folder has opened: its first tile takes the focus, unless the user is busy elsewhere (typing the
 * save folder, a dialog, the preview).
 */
export function focusFirstTile() {
  const first = listCon.querySelector('.tile:not(.invalid)');
  if (!first) return;
  const active = document.activeElement;
  const idle = !active || active === document.body || !active.isConnected || listCon.contains(active) ||
    !!active.closest('.toolbar, #login');
  makeCurrent(first);
  if (idle) first.focus({ preventScroll: true });
}

/** How many tiles a page of the grid holds: its whole rows on show, times the columns. */
function pageTiles() {
  const tile = currentTile() || listCon.querySelector('.tile');
  const gap = parseFloat(getComputedStyle(listCon).getPropertyValue('--tile-gap')) || 0;
  const row = tile ? tile.offsetHeight + gap : 0;
  const rows = row > 0 ? Math.max(1, Math.floor(gridScroll.clientHeight / row)) : 1;
  return rows * (columns || 1);
}

/**
 * The tile a navigation key leads to from `from` (null: the first tile): the arrows by one tile or
 * one row, Home and End to the first and last, PageUp and PageDown by a page of rows. Null for any
 * other key, or an empty grid.
 */
export function tileForKey(from, key) {
  const all = tiles();
  if (!all.length) return null;
  let i = from ? all.indexOf(from) : -1;
  if (i < 0) return key === 'End' ? all[all.length - 1] : all[0];
  const across = columns || 1;
  const steps = {
    ArrowLeft: -1, ArrowRight: 1, ArrowUp: -across, ArrowDown: across,
    PageUp: -pageTiles(), PageDown: pageTiles(), Home: -all.length, End: all.length,
  };
  if (!(key in steps)) return null;
  i = Math.min(all.length - 1, Math.max(0, i + steps[key]));
  return all[i];
}
