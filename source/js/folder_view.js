// The folder view as the client writes it: the tiles it writes into #list_con are read into the folder's
// records as they arrive (initImageEvent after each piece) and leave the page at once; only the tiles
// near the screen are elements, a few rows' worth, taken from a pool as the grid scrolls and given back
// when they leave its sight. The list is as tall as the folder's rows, so the scroll bar is the folder's.

import { endNavigation } from './navigation.js';
import { crumbPath, crumbs, hydrateCrumbs } from './pathbar.js';
import { forgetChoiceAnchor, updateSelectionUi } from './selection.js';
import { KEY_RE, gridScroll, listCon, pathbox } from './state.js';
import { TILE_KINDS, tileTemplate } from './templates.js';
import { fitLongNames, hideTileTip, hydrateTile, markNameBoxStale } from './tiles.js';

// ---- The folder's records ----
// Each tile the client wrote is kept as its shape (the template it came from) and the values of its
// data- attributes: the values of a piece of tiles in one text, each followed by a NUL (which no value
// holds: the HTML parser replaces it), and where each tile's values start in it. A folder of 200,000
// files costs about its texts' characters and no element.
const FIELDS = ['key', 'type', 'id', 'src', 'name', 'expire'];
const FIELD_AT = new Map(FIELDS.map((field, at) => [field, at]));
const SHAPES = TILE_KINDS;
// A folder of at least this many tiles leaves enough freed memory behind to give back when it goes.
const BIG_FOLDER = 2000;

function newFolder() {
  return {
    count: 0,
    shape: new Uint8Array(256),
    valid: new Uint8Array(256),    // 1 for a tile with a key (the rest cannot be opened or chosen)
    chosen: new Uint8Array(256),
    present: new Uint8Array(256),  // bit n: the tile has attribute FIELDS[n]
    text: new Uint32Array(256),    // which of `texts` holds the tile's values
    start: new Uint32Array(256),   // where in it they start
    texts: [],
    validCount: 0,
    chosenCount: 0,
  };
}

let folder = newFolder();
let generation = 0;  // counts the views written anew

function grown(array, size) {
  if (size <= array.length) return array;
  const bigger = new array.constructor(Math.max(size, array.length * 2));
  bigger.set(array);
  return bigger;
}

// Read through plain attributes: asking a written tile for its classList or dataset would give each
// of a big folder's tiles, which leave the page at once, objects of their own to make and collect.
function hasClass(element, name) {
  return (' ' + (element.getAttribute('class') || '') + ' ').includes(' ' + name + ' ');
}

function shapeOf(tile) {
  if (tile.getAttribute('data-kind') === 'dir') return 0;
  if (hasClass(tile, 'tile-w')) return 2;
  if (hasClass(tile, 'tile-h')) return 3;
  return 1;
}

/** Adds the tiles the client wrote (elements) to the folder's records. */
function addRecords(tiles) {
  if (!tiles.length) return;
  const f = folder;
  const size = f.count + tiles.length;
  for (const name of ['shape', 'valid', 'chosen', 'present', 'text', 'start']) f[name] = grown(f[name], size);
  const parts = [];
  let length = 0;
  for (const tile of tiles) {
    const i = f.count;
    f.shape[i] = shapeOf(tile);
    f.text[i] = f.texts.length;
    f.start[i] = length;
    let present = 0;
    FIELDS.forEach((field, at) => {
      const value = tile.getAttribute('data-' + field);
      if (value !== null) present |= 1 << at;
      const text = value || '';
      parts.push(text);
      length += text.length + 1;
    });
    f.present[i] = present;
    const valid = KEY_RE.test(parts[parts.length - FIELDS.length]) ? 1 : 0;
    f.valid[i] = valid;
    f.validCount += valid;
    f.count = i + 1;
  }
  parts.push('');
  f.texts.push(parts.join('\0'));
}

/** Tile `i`'s value of FIELDS[at]; null when the tile has no such attribute. */
function valueOf(i, at) {
  const f = folder;
  if (!(f.present[i] & (1 << at))) return null;
  const text = f.texts[f.text[i]];
  let from = f.start[i];
  for (let n = 0; n < at; n++) from = text.indexOf('\0', from) + 1;
  return text.slice(from, text.indexOf('\0', from));
}

/** How many tiles the folder on show has (elements or not). */
export function tileCount() {
  return folder.count;
}

/** How many of them can be opened and chosen (they have a key). */
export function validTileCount() {
  return folder.validCount;
}

/** The value of tile `i`'s data- attribute `field` ("key", "kind", "name", "src", ...); "" when it has none. */
export function tileField(i, field) {
  if (i < 0 || i >= folder.count) return '';
  if (field === 'kind') return folder.shape[i] === 0 ? 'dir' : 'file';
  const at = FIELD_AT.get(field);
  return (at !== undefined && valueOf(i, at)) || '';
}

export function isValidTile(i) {
  return i >= 0 && i < folder.count && folder.valid[i] === 1;
}

/** The record shown by a tile element; -1 for any other element. */
export function tileIndexOf(element) {
  return element && element.tileIndex !== undefined && element.parentNode === layer ? element.tileIndex : -1;
}

/** The views written anew so far: a record's index means the same tile while this stays the same. */
export function viewGeneration() {
  return generation;
}

// ---- The choice ----

export function isChosen(i) {
  return i >= 0 && i < folder.count && folder.chosen[i] === 1;
}

export function chosenCount() {
  return folder.chosenCount;
}

function paintChoice(element, on) {
  element.classList.toggle('selected', on);
  element.setAttribute('aria-selected', on ? 'true' : 'false');
}

/** Chooses tile `i` or lets it go; a tile without a key is never chosen. */
export function setChosen(i, on) {
  if (!isValidTile(i)) return;
  const was = folder.chosen[i] === 1;
  if (was === on) return;
  folder.chosen[i] = on ? 1 : 0;
  folder.chosenCount += on ? 1 : -1;
  const element = shown.get(i);
  if (element) paintChoice(element, on);
}

/** Chooses every tile of the folder (its records, not only its elements), or none. */
export function setAllChosen(on) {
  const f = folder;
  if (on) {
    f.chosen.set(f.valid.subarray(0, f.count));
    f.chosenCount = f.validCount;
  } else {
    f.chosen.fill(0);
    f.chosenCount = 0;
  }
  for (const [i, element] of shown) paintChoice(element, f.chosen[i] === 1);
}

/** The indices of the chosen tiles, in their order. */
export function chosenIndices() {
  const list = [];
  const f = folder;
  for (let i = 0; i < f.count && list.length < f.chosenCount; i++) if (f.chosen[i]) list.push(i);
  return list;
}

// ---- The grid's Tab stop ----
// The tile holding it stays an element wherever the grid scrolls, so that the focus stays on it.
let tabStop = -1;

export function tabStopIndex() {
  return tabStop >= 0 && tabStop < folder.count ? tabStop : -1;
}

export function setTabStop(i) {
  if (tabStop === i) return;
  const old = shown.get(tabStop);
  if (old) old.tabIndex = -1;
  tabStop = i;
  const element = shown.get(i);
  if (element) element.tabIndex = 0;
  else render();
}

// ---- The tile elements ----
// The layer holding them is the list's only child once the client's tiles have been read; the client
// writing the view anew replaces it, and appends its pieces after it.
const layer = document.createElement('div');
layer.className = 'tile-layer';
layer.setAttribute('role', 'presentation');

const shown = new Map();  // record index -> its element, in the layer in their order
const pools = SHAPES.map(() => []);  // elements out of sight, by shape, for the next tiles to show
const POOL_MOST = 400;
let protos = null;  // an empty tile of each shape, from the page's templates

function shapeProtos() {
  if (!protos) {
    protos = SHAPES.map((kind) => {
      const holder = document.createElement('template');
      holder.innerHTML = tileTemplate(kind).replace(/\{\{\.[a-z_]+\}\}/g, '');
      return holder.content.firstElementChild;
    });
  }
  return protos;
}

/** An element showing tile `i`: one of the pool (its state of a tile before put back) or a new one. */
function elementFor(i) {
  const shape = folder.shape[i];
  const proto = shapeProtos()[shape];
  let element = pools[shape].pop();
  if (element) {
    // A tile of the same shape shown before (its name and picture went when it was given back).
    element.className = proto.className;
    delete element.dataset.ready;
  } else {
    element = proto.cloneNode(true);
    element.tileShape = shape;
  }
  element.tileIndex = i;
  FIELDS.forEach((field, at) => {
    const value = valueOf(i, at);
    if (value === null) element.removeAttribute('data-' + field);
    else element.setAttribute('data-' + field, value);
  });
  element.tabIndex = i === tabStop ? 0 : -1;
  element.placedAt = -1;
  hydrateTile(element);
  paintChoice(element, folder.chosen[i] === 1);
  return element;
}

/** Takes tile `i`'s element off the page into the pool, with a fresh name and picture (the old picture
 * is no longer held). */
function giveBack(i, element) {
  element.remove();
  shown.delete(i);
  const pool = pools[element.tileShape];
  if (pool.length >= POOL_MOST) return;
  const proto = shapeProtos()[element.tileShape];
  for (const part of ['.tile-name', '.tile-img']) {
    const used = element.querySelector(part);
    const fresh = proto.querySelector(part);
    if (used && fresh) used.replaceWith(fresh.cloneNode(true));
  }
  pool.push(element);
}

// ---- Layout: rows of equal tiles, as many columns of at least TILE_MIN px as the width holds ----

function tileMetric(name) {
  return parseFloat(getComputedStyle(listCon).getPropertyValue(name)) || 0;
}
const TILE_MIN = tileMetric('--tile-min') || 112;
const TILE_GAP = tileMetric('--tile-gap');
const MARGIN_ROWS = 3;  // rows kept as elements above and below the screen

export let columns = 0;  // the grid's columns; 0 until the list has a width
let columnWidth = 0;
let tileHeight = 0;
let rowPitch = 0;  // a row's height and the gap below it
let laidOutWidth = -1;
let layoutVersion = 0;

/** As many columns of at least TILE_MIN px, TILE_GAP px apart, as `width` holds (at least one). */
function columnsFor(width) {
  return Math.max(1, Math.floor((width + TILE_GAP) / (TILE_MIN + TILE_GAP)));
}

/** A tile's height at the current column width, read from a tile laid out out of sight. */
function measureTile() {
  const probe = shapeProtos()[1].cloneNode(true);
  probe.removeAttribute('role');
  probe.setAttribute('aria-hidden', 'true');
  probe.style.visibility = 'hidden';
  probe.style.width = columnWidth + 'px';
  layer.append(probe);
  const height = probe.offsetHeight;
  probe.remove();
  return height;
}

/** Lays the grid out for the list's width; true when the tiles' places changed. */
function layOut() {
  const width = listCon.clientWidth;
  if (width === laidOutWidth && tileHeight) return false;
  // A list out of sight (before the login) has no width: one column of the narrowest tiles until it shows.
  const room = width > 0 ? width : TILE_MIN;
  columns = columnsFor(room);
  listCon.style.setProperty('--columns', String(columns));
  columnWidth = (room - (columns - 1) * TILE_GAP) / columns;
  if (layer.parentNode !== listCon) return false;
  tileHeight = measureTile() || Math.round(columnWidth + 40);
  rowPitch = tileHeight + TILE_GAP;
  laidOutWidth = width;
  layoutVersion += 1;
  return true;
}

function rowsOf(count) {
  return Math.ceil(count / Math.max(1, columns));
}

/** Where the list starts in the scrolled content of the grid. */
function listTop() {
  return listCon.getBoundingClientRect().top - gridScroll.getBoundingClientRect().top + gridScroll.scrollTop;
}

/** The first and the last-but-one record to be elements: the rows on screen and MARGIN_ROWS each side. */
function wantedRange() {
  const height = gridScroll.clientHeight || window.innerHeight;
  const top = gridScroll.scrollTop - listTop();
  const first = Math.max(0, Math.floor(top / rowPitch) - MARGIN_ROWS);
  const last = Math.max(first, Math.ceil((top + height) / rowPitch) + MARGIN_ROWS);
  return [first * columns, Math.min(folder.count, last * columns)];
}

function place(element, i) {
  if (element.placedAt === layoutVersion) return;
  element.placedAt = layoutVersion;
  const row = Math.floor(i / columns);
  element.style.left = (i % columns) * (columnWidth + TILE_GAP) + 'px';
  element.style.top = row * rowPitch + 'px';
  element.style.width = columnWidth + 'px';
}

let shownFrom = 0;
let shownTo = 0;
let shownPin = -1;
let shownVersion = -1;
let shownCount = -1;

/** Makes the tiles near the screen elements, in their order, and gives the others back. */
function render() {
  if (layer.parentNode !== listCon) return;
  layOut();
  const count = folder.count;
  if (count !== shownCount || layoutVersion !== shownVersion) {
    listCon.style.height = count ? rowsOf(count) * rowPitch - TILE_GAP + 'px' : '';
  }
  const [from, to] = count ? wantedRange() : [0, 0];
  const pin = tabStopIndex();
  if (from === shownFrom && to === shownTo && pin === shownPin && layoutVersion === shownVersion &&
      count === shownCount) {
    return;
  }
  shownFrom = from;
  shownTo = to;
  shownPin = pin;
  shownVersion = layoutVersion;
  shownCount = count;
  for (const [i, element] of shown) {
    if ((i < from || i >= to) && i !== pin) giveBack(i, element);
  }
  // The elements kept are in their order: the new ones go in between, and no kept one moves (a
  // moved element would lose the focus).
  let next = layer.firstElementChild;
  let made = false;
  const show = (i) => {
    let element = shown.get(i);
    if (!element) {
      element = elementFor(i);
      shown.set(i, element);
      layer.insertBefore(element, next);
      made = true;
    } else if (element === next) {
      next = next.nextElementSibling;
    } else {
      layer.insertBefore(element, next);
    }
    place(element, i);
  };
  if (pin >= 0 && pin < from) show(pin);
  for (let i = from; i < to; i++) show(i);
  if (pin >= to) show(pin);
  if (made) fitLongNames(false);
}

/** The element of tile `i` when it is one. */
export function tileElement(i) {
  return shown.get(i) || null;
}

/** Scrolls the grid the least that brings tile `i` into sight, and returns its element. */
export function revealTile(i) {
  if (i < 0 || i >= folder.count) return null;
  layOut();
  const top = listTop() + Math.floor(i / Math.max(1, columns)) * rowPitch;
  const bottom = top + tileHeight;
  const view = gridScroll.scrollTop;
  const height = gridScroll.clientHeight;
  if (top < view) gridScroll.scrollTop = top;
  else if (bottom > view + height) gridScroll.scrollTop = Math.max(top, bottom - height);
  render();
  return shown.get(i) || null;
}

/** How many tiles a page of the grid holds: its whole rows on show, times the columns. */
export function pageTiles() {
  layOut();
  const rows = rowPitch > 0 ? Math.max(1, Math.floor(gridScroll.clientHeight / rowPitch)) : 1;
  return rows * Math.max(1, columns);
}

// ---- The client's writes ----

/** Reads the tiles the client wrote into records and takes them off the page; true for a view written anew. */
function takeArrivals() {
  const anew = layer.parentNode !== listCon;
  if (!anew && layer === listCon.lastChild && layer === listCon.firstChild) return false;
  if (anew) {
    // The old folder's records, elements and choice go; nothing keeps them. A big folder's memory goes
    // back to the system once the page is calm (the web process's hook, where there is one).
    for (const [i, element] of shown) giveBack(i, element);
    if (folder.count >= BIG_FOLDER && typeof window.releaseFreedMemory === 'function') window.releaseFreedMemory();
    folder = newFolder();
    generation += 1;
    tabStop = -1;
    shownCount = -1;
    forgetChoiceAnchor();
  }
  const tiles = [];
  for (let node = listCon.firstChild; node;) {
    const after = node.nextSibling;
    if (node !== layer) {
      if (node.nodeType === Node.ELEMENT_NODE && hasClass(node, 'tile')) tiles.push(node);
      node.remove();
    }
    node = after;
  }
  addRecords(tiles);
  if (anew) listCon.append(layer);
  return anew;
}

export function hydrateAll() {
  takeArrivals();
  listCon.classList.toggle('empty', folder.count === 0);
  render();
  fitLongNames(false);
  hideTileTip();
  hydrateCrumbs();
  updateSelectionUi();
  keepTabStop();
}

/** A view written anew keeps one Tab stop: its first tile, until the focus moves. */
function keepTabStop() {
  if (tabStopIndex() >= 0) return;
  const first = firstValidTile();
  if (first >= 0) setTabStop(first);
}

/** The first tile with a key; -1 for none. */
export function firstValidTile() {
  return nextValidTile(-1, 1);
}

/** The next tile with a key from `i` (not included) in direction `step` (1 or -1); -1 for none. */
export function nextValidTile(i, step) {
  for (let j = i + step; j >= 0 && j < folder.count; j += step) if (folder.valid[j]) return j;
  return -1;
}

let lastPathKey = null;

/**
 * A folder has opened: its first tile takes the focus, unless the user is busy elsewhere (typing the
 * save folder, a dialog, the preview).
 */
function focusFirstTile() {
  const first = firstValidTile();
  if (first < 0) return;
  const active = document.activeElement;
  const idle = !active || active === document.body || !active.isConnected || listCon.contains(active) ||
    !!active.closest('.toolbar, #login');
  setTabStop(first);
  const element = shown.get(first);
  if (idle && element) element.focus({ preventScroll: true });
}

/** Called by the client after each piece of tiles of a rendering of the folder view. */
export function initImageEvent() {
  hydrateAll();
  endNavigation();
  const pathKey = crumbs().map(crumbPath).join('\u0000') + '|' + crumbs().length;
  if (pathKey !== lastPathKey) {
    gridScroll.scrollTop = 0;
    lastPathKey = pathKey;
    render();
    focusFirstTile();
  }
}

// The client may write the view without calling initImageEvent (or before): render what arrives.
// The page's own moves of the layer and of the tiles it read are not news.
const arrivals = new MutationObserver(() => {
  hydrateAll();
  arrivals.takeRecords();
});
arrivals.observe(listCon, { childList: true });
new MutationObserver(hydrateCrumbs).observe(pathbox, { childList: true });

gridScroll.addEventListener('scroll', render, { passive: true });

// A window being resized changes the tiles' width many times a second: the names follow once it rests.
let refitTimer = 0;
let gridWidth = -1;
new ResizeObserver((entries) => {
  const width = entries[entries.length - 1].contentRect.width;
  if (width !== gridWidth) {
    gridWidth = width;
    // The tile at the top of the screen stays there when the rows are laid out anew.
    const top = rowPitch > 0 && columns > 0 && folder.count
      ? Math.floor(Math.max(0, gridScroll.scrollTop - listTop()) / rowPitch) * columns : -1;
    laidOutWidth = -1;
    if (top > 0 && layOut()) gridScroll.scrollTop = listTop() + Math.floor(top / columns) * rowPitch;
    markNameBoxStale();
    clearTimeout(refitTimer);
    refitTimer = setTimeout(() => fitLongNames(false), 120);
  }
  render();
}).observe(gridScroll);  // its width is the list's; its height is the screen's part of the list

// What the tests read of the folder on show, whatever part of it is an element.
window.tileView = Object.freeze({
  count: () => folder.count,
  field: (i, name) => tileField(i, name),
  /** Where tile `i` starts in the grid's scrolled content (for grid-scroll's scrollTop). */
  top: (i) => {
    layOut();
    return listTop() + Math.floor(i / Math.max(1, columns)) * rowPitch;
  },
});
