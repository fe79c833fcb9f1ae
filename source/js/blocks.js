// The folder view as the client writes it: its tiles moved into blocks of whole rows, each piece of tiles
// made ready as it arrives (initImageEvent), and the rows laid out anew when the grid's width changes.

import { focusFirstTile, keepTabStop } from './grid_focus.js';
import { endNavigation } from './navigation.js';
import { crumbPath, crumbs, hydrateCrumbs } from './pathbar.js';
import { updateSelectionUi } from './selection.js';
import { gridScroll, listCon, pathbox } from './state.js';
import { fitLongNames, hideTileTip, hydrateTile, markNameBoxStale } from './tiles.js';

// ---- Tiles in blocks of whole rows ----
// The client writes the tiles straight into #list_con: a whole view, then pieces appended at its end.
// The page moves them, in their order, into blocks of whole rows, each a grid of its own: a piece of
// tiles then costs the layout of its own blocks and not of every tile above it, and a change inside a
// tile lays out one block. Each tile is made ready once, as it is moved.
const BLOCK_TILES = 240;  // about this many tiles to a block, in whole rows
export let columns = 0;  // the grid's columns; 0 until the list has a width
let lastBlock = null;

function tileMetric(name) {
  return parseFloat(getComputedStyle(listCon).getPropertyValue(name)) || 0;
}
const TILE_MIN = tileMetric('--tile-min') || 112;
const TILE_GAP = tileMetric('--tile-gap');

/** As many columns of at least TILE_MIN px, TILE_GAP px apart, as `width` holds (at least one). */
function columnsFor(width) {
  return Math.max(1, Math.floor((width + TILE_GAP) / (TILE_MIN + TILE_GAP)));
}

function setColumns(count) {
  columns = count;
  listCon.style.setProperty('--columns', String(count));
}

function blockSize() {
  return columns * Math.max(1, Math.ceil(BLOCK_TILES / columns));
}

function newBlock() {
  const block = document.createElement('div');
  block.className = 'tile-block';
  block.setAttribute('role', 'presentation');
  return block;
}

/** Moves `nodes` (in order) into blocks after the last one, filling it first. */
function placeInBlocks(nodes, into) {
  const size = blockSize();
  let block = into.lastBlock;
  let room = block ? size - block.childElementCount : 0;
  for (const node of nodes) {
    if (room <= 0) {
      block = newBlock();
      into.blocks.push(block);
      room = size;
    }
    block.appendChild(node);
    if (node.nodeType === Node.ELEMENT_NODE) room -= 1;
  }
  into.lastBlock = block;
}

/** Takes the tiles that arrived after the last block into blocks. */
function adoptNewTiles() {
  if (lastBlock && lastBlock.parentNode !== listCon) lastBlock = null;  // the view was written anew
  let node = lastBlock ? lastBlock.nextSibling : listCon.firstChild;
  if (!node) return;
  if (!columns) setColumns(columnsFor(listCon.clientWidth));
  const arrived = [];
  for (; node; node = node.nextSibling) {
    arrived.push(node);
    if (node.nodeType === Node.ELEMENT_NODE && node.classList.contains('tile')) hydrateTile(node);
  }
  const into = { lastBlock, blocks: [] };
  placeInBlocks(arrived, into);
  if (into.blocks.length) listCon.append(...into.blocks);
  sizeBlocks(lastBlock ? [lastBlock, ...into.blocks] : into.blocks);
  lastBlock = into.lastBlock;
}

// A block of known height is laid out on its own (size containment): a piece of tiles arriving at the
// end, or a tile changing, leaves the other blocks alone. Every row of tiles has the same height,
// read from the first tile once per width of the grid.
let rowHeight = 0;

function sizeBlocks(blocks) {
  if (!rowHeight) {
    const first = listCon.querySelector('.tile');
    rowHeight = first ? first.offsetHeight : 0;
    if (!rowHeight) return;  // nothing shown yet: the blocks size themselves
  }
  for (const block of blocks) {
    const rows = Math.ceil(block.childElementCount / columns);
    block.style.height = rows * rowHeight + Math.max(0, rows - 1) * TILE_GAP + 'px';
    block.classList.add('sized');
  }
}

/** The grid's width changed: the rows' height follows the tiles' width. */
function resizeBlocks() {
  const blocks = Array.from(listCon.children);
  for (const block of blocks) {
    block.classList.remove('sized');
    block.style.height = '';
  }
  rowHeight = 0;
  sizeBlocks(blocks);
}

/** Groups the tiles anew in blocks of the new column count (the caller sizes them). */
function reblock() {
  adoptNewTiles();
  const nodes = [];
  for (const block of Array.from(listCon.children)) nodes.push(...block.childNodes);
  if (!nodes.length) return;
  const focused = document.activeElement;
  const into = { lastBlock: null, blocks: [] };
  placeInBlocks(nodes, into);
  listCon.replaceChildren(...into.blocks);
  lastBlock = into.lastBlock;
  if (focused && focused !== document.activeElement && listCon.contains(focused)) {
    focused.focus({ preventScroll: true });
  }
}

function hydrateNewTiles() {
  adoptNewTiles();
  listCon.classList.toggle('empty', !listCon.firstChild);
}

export function hydrateAll() {
  hydrateNewTiles();
  fitLongNames(false);
  hideTileTip();
  hydrateCrumbs();
  updateSelectionUi();
  keepTabStop();
}

let lastPathKey = null;

/** Called by the client after each piece of tiles of a rendering of the folder view. */
export function initImageEvent() {
  hydrateAll();
  endNavigation();
  const pathKey = crumbs().map(crumbPath).join('\u0000') + '|' + crumbs().length;
  if (pathKey !== lastPathKey) {
    gridScroll.scrollTop = 0;
    lastPathKey = pathKey;
    focusFirstTile();
  }
}

// The client may write the view without calling initImageEvent (or before): render what arrives.
// The page's own moves of tiles into blocks are not news.
const arrivals = new MutationObserver(() => {
  hydrateAll();
  arrivals.takeRecords();
});
arrivals.observe(listCon, { childList: true });
new MutationObserver(hydrateCrumbs).observe(pathbox, { childList: true });

// A window being resized changes the tiles' width many times a second: the names follow once it rests.
let refitTimer = 0;
let gridWidth = -1;
new ResizeObserver((entries) => {
  const width = entries[entries.length - 1].contentRect.width;
  if (width === gridWidth) return;  // only the height changed
  gridWidth = width;
  const fitting = columnsFor(width);
  if (width > 0 && fitting !== columns) {
    setColumns(fitting);
    reblock();
  }
  resizeBlocks();
  markNameBoxStale();
  clearTimeout(refitTimer);
  refitTimer = setTimeout(() => fitLongNames(false), 120);
}).observe(gridScroll);  // its width is the list's; its height, unlike the list's, is not the tiles'
