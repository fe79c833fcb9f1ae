// What several of the page's modules share: the elements they all work on, the pattern of a tile's key,
// the save folder's field and stored name, and whether a batch download runs (set by the download
// strip only, read by the rest).

export const $ = (id) => document.getElementById(id);

export const listCon = $('list_con');
export const pathbox = $('pathbox');
export const gridScroll = $('grid-scroll');
export const preview = $('preview');
export const saveDir = $('save-dir');
export const KEY_RE = /^\d+$/;
export const SAVE_DIR_KEY = 'vostrel.saveDir';

export let downloadRunning = false;

/** Records whether a batch download runs (the download strip's setRunning). */
export function setDownloadRunning(on) {
  downloadRunning = on;
}
