// The mouse and the keyboard: a click on a tile opens or selects it, the keys of the window (the grid:
// arrows, Home, End, PageUp and PageDown move the focus, with Shift they extend the choice; the preview,
// the dialog, Tab kept within those two), and what the window must not do (reload, its context menu,
// file drops).

import { closeDialog, dialog, dialogCancel } from './dialog.js';
import { firstValidTile, isValidTile, tileField, tileIndexOf } from './folder_view.js';
import { currentTile, focusTile, tileForKey } from './grid_focus.js';
import { currentPath, goTo, goUp, openFolder } from './navigation.js';
import {
  closePreview, currentScale, openPreview, previewKind, setPan, setScale, stepPreview, stepPreviewTo,
} from './preview.js';
import {
  chooseAll, clearSelection, extendSelection, selectRange, setAnchor, toggleTile,
} from './selection.js';
import { $, gridScroll, listCon, preview } from './state.js';

// Tiles: a click opens, a click on the round check mark or with Ctrl selects, Shift selects a range.
listCon.addEventListener('click', (e) => {
  const tile = e.target.closest('.tile');
  const i = tileIndexOf(tile);
  if (!isValidTile(i)) return;
  tile.focus({ preventScroll: true });
  if (e.shiftKey) {
    selectRange(i);
  } else if (e.ctrlKey || e.metaKey || e.target.closest('.tile-check')) {
    toggleTile(i);
  } else {
    setAnchor(i);
    openTile(i);
  }
});

function openTile(i) {
  if (tileField(i, 'kind') === 'dir') openFolder(i);
  else openPreview(i);
}

function listVisible() {
  return $('list').style.display !== 'none';
}

function inTextField(el) {
  return el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable);
}

const FOCUSABLE = 'button:not([disabled]), [tabindex]:not([tabindex="-1"]), input:not([disabled]), video[controls]';

/** Tab and Shift+Tab go round the controls of `layer` (the preview, the dialog), never behind it. */
function keepTabWithin(layer, e) {
  const stops = Array.from(layer.querySelectorAll(FOCUSABLE)).filter((el) => el.getClientRects().length > 0);
  if (!stops.length) {
    e.preventDefault();
    return;
  }
  const i = stops.indexOf(document.activeElement);
  let next;
  if (e.shiftKey) next = i <= 0 ? stops[stops.length - 1] : stops[i - 1];
  else next = i < 0 || i === stops.length - 1 ? stops[0] : stops[i + 1];
  e.preventDefault();
  next.focus();
}

const NAV_KEYS = ['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown'];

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
    else if (e.key === 'Tab') keepTabWithin(dialog, e);
    else if (e.key === 'Enter' && document.activeElement !== dialogCancel) {
      e.preventDefault();
      closeDialog(true);
    }
    return;
  }
  if (!preview.hidden) {
    if (e.key === 'Tab') {
      keepTabWithin(preview, e);
      return;
    }
    // The keys of a focused control (a button's Enter and space, the video's own keys) stay its own.
    const onControl = e.target !== preview && e.target.closest && e.target.closest('button, video');
    const keys = {
      Escape: closePreview,
      ArrowLeft: () => stepPreview(-1),
      ArrowRight: () => stepPreview(1),
      Home: () => stepPreviewTo(0),
      End: () => stepPreviewTo(-1),
      '+': () => setScale(currentScale() * 1.25),
      '=': () => setScale(currentScale() * 1.25),
      '-': () => setScale(currentScale() / 1.25),
      0: () => { setPan(0, 0); setScale(1); },
    };
    const zoomKey = !['Escape', 'ArrowLeft', 'ArrowRight', 'Home', 'End'].includes(e.key);
    const videoKey = onControl && onControl.tagName === 'VIDEO' && e.key !== 'Escape';
    if (keys[e.key] && !(zoomKey && previewKind !== 'picture') && !videoKey) {
      e.preventDefault();
      keys[e.key]();
    }
    return;
  }
  if (!listVisible() || inTextField(e.target)) return;
  const element = e.target.closest ? e.target.closest('.tile') : null;
  const at = tileIndexOf(element);
  const tile = isValidTile(at);
  // The grid's keys act on the focused tile, or on the grid when nothing has the focus.
  const inGrid = tile || e.target === document.body || e.target === gridScroll || e.target === listCon;
  if ((e.ctrlKey || e.metaKey) && (e.key === 'a' || e.key === 'A')) {
    e.preventDefault();
    chooseAll(true);
  } else if (e.key === 'Escape') {
    clearSelection();
  } else if (e.key === 'Backspace' || (e.altKey && e.key === 'ArrowUp')) {
    e.preventDefault();
    goUp();
  } else if (tile && e.key === 'Enter') {
    openTile(at);
  } else if (tile && e.key === ' ') {
    e.preventDefault();
    toggleTile(at);
  } else if (inGrid && NAV_KEYS.includes(e.key)) {
    // From the focused tile; with nothing focused, Home and End still go to the ends and the other
    // keys come back to the grid's tile.
    const from = tile ? at : currentTile();
    let to;
    if (tile || e.key === 'Home' || e.key === 'End') to = tileForKey(from, e.key);
    else to = from >= 0 ? from : firstValidTile();
    if (to < 0) return;
    e.preventDefault();
    if (e.shiftKey && tile) extendSelection(at, to);
    else setAnchor(to);
    focusTile(to);
  }
});

// No browser context menu (it offers reload) and no file drops that would navigate away.
document.addEventListener('contextmenu', (e) => {
  if (!inTextField(e.target)) e.preventDefault();
});
document.addEventListener('dragover', (e) => e.preventDefault());
document.addEventListener('drop', (e) => e.preventDefault());
