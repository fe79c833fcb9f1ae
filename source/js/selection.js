// The choice of tiles: the check marks, ranges, select-all, the count beside it, the download button's
// label, and the choice sent to fileDownload.

import { crumbs } from './pathbar.js';
import { $, KEY_RE, downloadRunning, listCon } from './state.js';

const selectAll = $('select-all');
let anchorTile = null;
let keyRange = [];  // the tiles the last Shift with a key chose, from anchorTile

export function tiles() {
  return Array.from(listCon.querySelectorAll('.tile:not(.invalid)'));
}

// Live lists for counting: a count stays cheap however many tiles a folder has.
const allTiles = listCon.getElementsByClassName('tile');
const invalidTiles = listCon.getElementsByClassName('invalid');
const chosenTiles = listCon.getElementsByClassName('selected');

export function setSelected(tile, on) {
  tile.classList.toggle('selected', on);
  tile.setAttribute('aria-selected', on ? 'true' : 'false');
}

function selectedTiles() {
  return Array.from(listCon.querySelectorAll('.tile.selected'));
}

export function clearSelection() {
  selectedTiles().forEach((t) => setSelected(t, false));
  anchorTile = null;
  keyRange = [];
  updateSelectionUi();
}

export function toggleTile(tile) {
  setSelected(tile, !tile.classList.contains('selected'));
  setAnchor(tile);
  updateSelectionUi();
}

/** The tile a range of the choice starts from (a Shift+click, Shift with a key). */
export function setAnchor(tile) {
  anchorTile = tile;
  keyRange = [];
}

/**
 * Shift with a key, the focus moving from `from` to `to`: the choice holds the tiles from the anchor
 * (where the focus was when Shift was first used) to `to`, instead of the range this replaces.
 */
export function extendSelection(from, to) {
  const all = tiles();
  if (!anchorTile || !anchorTile.isConnected) setAnchor(from);
  const a = all.indexOf(anchorTile);
  const b = all.indexOf(to);
  if (a < 0 || b < 0) return;
  const [lo, hi] = a < b ? [a, b] : [b, a];
  const range = all.slice(lo, hi + 1);
  const keep = new Set(range);
  keyRange.forEach((t) => {
    if (!keep.has(t)) setSelected(t, false);
  });
  range.forEach((t) => setSelected(t, true));
  keyRange = range;
  updateSelectionUi();
}

export function selectRange(tile) {
  const all = tiles();
  const from = anchorTile ? all.indexOf(anchorTile) : -1;
  const to = all.indexOf(tile);
  if (from < 0 || to < 0) {
    toggleTile(tile);
    return;
  }
  const [a, b] = from < to ? [from, to] : [to, from];
  for (let i = a; i <= b; i++) setSelected(all[i], true);
  updateSelectionUi();
}

/**
 * The choice sent to fileDownload: the keys of the chosen folders and files, each as a decimal text.
 * Empty lists ask for the whole current folder.
 */
export function selectionChoice() {
  const choice = { dir: [], file: [] };
  selectedTiles().forEach((tile) => {
    const key = tile.dataset.key || '';
    if (!KEY_RE.test(key)) return;
    (tile.dataset.kind === 'dir' ? choice.dir : choice.file).push(key);
  });
  return choice;
}

export function updateSelectionUi() {
  const total = allTiles.length - invalidTiles.length;
  const chosen = chosenTiles.length;
  selectAll.checked = total > 0 && chosen === total;
  selectAll.indeterminate = chosen > 0 && chosen < total;
  selectAll.disabled = total === 0;
  listCon.classList.toggle('selecting', chosen > 0);
  $('sel-count').textContent = chosen > 0 ? '已选择 ' + chosen + ' 项' : '未选择';
  let label;
  if (chosen > 0) label = '下载选中 (' + chosen + ')';
  else label = crumbs().length ? '下载本文件夹' : '下载全部';
  $('download-label').textContent = downloadRunning ? '正在下载…' : label;
}

selectAll.addEventListener('change', () => {
  const on = selectAll.checked;
  tiles().forEach((t) => setSelected(t, on));
  anchorTile = null;
  updateSelectionUi();
});
