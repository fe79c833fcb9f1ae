// The mouse and the keyboard: a click on a tile opens or selects it, the keys of the window (the grid,
// the preview, the dialog), and what the window must not do (reload, its context menu, file drops).

import { columns } from './blocks.js';
import { closeDialog, dialog, dialogCancel } from './dialog.js';
import { currentPath, goTo, goUp, openFolder } from './navigation.js';
import { closePreview, currentScale, openPreview, previewKind, setPan, setScale, stepPreview } from './preview.js';
import { clearSelection, selectRange, setSelected, tiles, toggleTile, updateSelectionUi } from './selection.js';
import { $, listCon, preview } from './state.js';

// Tiles: a click opens, a click on the round check mark or with Ctrl selects, Shift selects a range.
listCon.addEventListener('click', (e) => {
  const tile = e.target.closest('.tile');
  if (!tile || tile.classList.contains('invalid')) return;
  tile.focus({ preventScroll: true });
  if (e.shiftKey) {
    selectRange(tile);
  } else if (e.ctrlKey || e.metaKey || e.target.closest('.tile-check')) {
    toggleTile(tile);
  } else {
    openTile(tile);
  }
});

function openTile(tile) {
  if (tile.dataset.kind === 'dir') openFolder(tile);
  else openPreview(tile);
}

function listVisible() {
  return $('list').style.display !== 'none';
}

function inTextField(el) {
  return el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable);
}

document.addEventListener('keydown', (e) => {
  // Reloading would drop the page's connection with the client.
  if (e.key === 'F5' || ((e.ctrlKey || e.metaKey) && (e.key === 'r' || e.key === 'R'))) {
    e.preventDefault();
    // Instead, the folder view is rendered again (which fetches the file list while none is held).
    if (listVisible() && dialog.hidden && preview.hidden) goTo(currentPath);
    return;
  }
  if (!dialog.hidden) {
    if (e.key === 'Escape') closeDialog(false);
    else if (e.key === 'Enter' && document.activeElement !== dialogCancel) {
      e.preventDefault();
      closeDialog(true);
    }
    return;
  }
  if (!preview.hidden) {
    const keys = {
      Escape: closePreview,
      ArrowLeft: () => stepPreview(-1),
      ArrowRight: () => stepPreview(1),
      '+': () => setScale(currentScale() * 1.25),
      '=': () => setScale(currentScale() * 1.25),
      '-': () => setScale(currentScale() / 1.25),
      0: () => { setPan(0, 0); setScale(1); },
    };
    const zoomKey = !['Escape', 'ArrowLeft', 'ArrowRight'].includes(e.key);
    if (keys[e.key] && !(zoomKey && previewKind !== 'picture')) {
      e.preventDefault();
      keys[e.key]();
    }
    return;
  }
  if (!listVisible() || inTextField(e.target)) return;
  const tile = e.target.closest ? e.target.closest('.tile') : null;
  if ((e.ctrlKey || e.metaKey) && (e.key === 'a' || e.key === 'A')) {
    e.preventDefault();
    tiles().forEach((t) => setSelected(t, true));
    updateSelectionUi();
  } else if (e.key === 'Escape') {
    clearSelection();
  } else if (e.key === 'Backspace' || (e.altKey && e.key === 'ArrowUp')) {
    e.preventDefault();
    goUp();
  } else if (tile && e.key === 'Enter') {
    openTile(tile);
  } else if (tile && e.key === ' ') {
    e.preventDefault();
    toggleTile(tile);
  } else if (['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'].includes(e.key)) {
    e.preventDefault();
    moveFocus(tile, e.key);
  }
});

/** Arrow keys walk the grid: left/right by one tile, up/down by one row. */
function moveFocus(from, key) {
  const all = tiles();
  if (!all.length) return;
  let i = from ? all.indexOf(from) : -1;
  if (i < 0) {
    all[0].focus();
    return;
  }
  const across = columns || 1;
  const step = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -across, ArrowDown: across }[key];
  i = Math.min(all.length - 1, Math.max(0, i + step));
  all[i].focus();
  all[i].scrollIntoView({ block: 'nearest' });
}

// No browser context menu (it offers reload) and no file drops that would navigate away.
document.addEventListener('contextmenu', (e) => {
  if (!inTextField(e.target)) e.preventDefault();
});
document.addEventListener('dragover', (e) => e.preventDefault());
document.addEventListener('drop', (e) => e.preventDefault());
