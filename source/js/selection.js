// The choice of tiles: the check marks, ranges, select-all, the count beside it, the download button's
// label, and the choice sent to fileDownload. The choice is the folder's (folder_view.js keeps it with
// its records): select-all chooses every tile of the folder, on screen or not.

import {
  chosenCount, chosenIndices, isChosen, setAllChosen, setChosen, tileField, validTileCount,
} from './folder_view.js';
import { crumbs } from './pathbar.js';
import { $, KEY_RE, downloadRunning, listCon } from './state.js';

const selectAll = $('select-all');
let anchor = -1;  // the tile a range starts from
let keyRange = null;  // [first, last] that the last Shift with a key chose, from the anchor

/** The folder view was written anew: a range no longer starts anywhere. */
export function forgetChoiceAnchor() {
  anchor = -1;
  keyRange = null;
}

export function clearSelection() {
  setAllChosen(false);
  forgetChoiceAnchor();
  updateSelectionUi();
}

/** Chooses every tile of the folder, or none. */
export function chooseAll(on) {
  setAllChosen(on);
  updateSelectionUi();
}

export function toggleTile(i) {
  setChosen(i, !isChosen(i));
  setAnchor(i);
  updateSelectionUi();
}

/** The tile a range of the choice starts from (a Shift+click, Shift with a key). */
export function setAnchor(i) {
  anchor = i;
  keyRange = null;
}

/**
 * Shift with a key, the focus moving from `from` to `to`: the choice holds the tiles from the anchor
 * (where the focus was when Shift was first used) to `to`, instead of the range this replaces.
 */
export function extendSelection(from, to) {
  if (anchor < 0) setAnchor(from);
  const [lo, hi] = anchor < to ? [anchor, to] : [to, anchor];
  if (keyRange) {
    for (let i = keyRange[0]; i <= keyRange[1]; i++) if (i < lo || i > hi) setChosen(i, false);
  }
  for (let i = lo; i <= hi; i++) setChosen(i, true);
  keyRange = [lo, hi];
  updateSelectionUi();
}

export function selectRange(i) {
  if (anchor < 0) {
    toggleTile(i);
    return;
  }
  const [a, b] = anchor < i ? [anchor, i] : [i, anchor];
  for (let j = a; j <= b; j++) setChosen(j, true);
  updateSelectionUi();
}

/**
 * The choice sent to fileDownload: the keys of the chosen folders and files, each as a decimal text.
 * Empty lists ask for the whole current folder.
 */
export function selectionChoice() {
  const choice = { dir: [], file: [] };
  for (const i of chosenIndices()) {
    const key = tileField(i, 'key');
    if (!KEY_RE.test(key)) continue;
    (tileField(i, 'kind') === 'dir' ? choice.dir : choice.file).push(key);
  }
  return choice;
}

export function updateSelectionUi() {
  const total = validTileCount();
  const chosen = chosenCount();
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
  setAllChosen(selectAll.checked);
  anchor = -1;
  updateSelectionUi();
});
