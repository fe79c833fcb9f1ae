// The client's tiles made ready to show: their text and pictures from the data- attributes, their names
// fitted into two lines (broken at a separator where they wrap; a long one loses its middle), the icon
// behind a thumbnail that fails, and the tiles' own tooltip.

import { $, KEY_RE, gridScroll, listCon, preview } from './state.js';

/** Image URLs the tiles may load: web and local files, inline pictures and relative paths. */
function safeImageUrl(raw) {
  const url = String(raw || '').trim();
  if (!url) return '';
  const scheme = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(url);
  if (!scheme) return url;
  const s = scheme[1].toLowerCase();
  if (s === 'https' || s === 'http' || s === 'file' || s === 'blob') return url;
  if (s === 'data' && /^data:image\//i.test(url)) return url;
  return '';
}

function fileExtension(name) {
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || dot === name.length - 1) return '';
  return name.slice(dot + 1, dot + 6);
}

export function hydrateTile(tile) {
  if (tile.dataset.ready) return;
  tile.dataset.ready = '1';
  const name = tile.dataset.name || '';
  const isFile = tile.dataset.kind === 'file';
  const label = tile.querySelector('.tile-name');
  if (label) setTileName(label, name);
  // The name and expiry show in the page's own tooltip (tileTip), which goes away with the tile.
  tile.setAttribute('aria-label', name);
  tile.setAttribute('aria-selected', 'false');
  if (!KEY_RE.test(tile.dataset.key || '')) tile.classList.add('invalid');
  const ext = tile.querySelector('.file-ext');
  if (ext) ext.textContent = fileExtension(name);
  const img = tile.querySelector('.tile-img');
  const src = safeImageUrl(tile.dataset.src);
  if (!img) return;
  if (!src) {
    img.classList.add('broken');
    if (isFile) tile.classList.add('no-thumb');
    return;
  }
  img.loading = 'lazy';
  img.decoding = 'async';
  img.src = src;
}

// ---- Tile names: never broken inside the extension; a long one loses its middle ----

/** [stem, extension with its dot]; no extension when the name has none or a long or spaced one. */
export function splitName(name) {
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || name.length - dot > 9 || /\s/.test(name.slice(dot))) return [name, ''];
  return [name.slice(0, dot), name.slice(dot)];
}

function nameSpan(cls, text) {
  const span = document.createElement('span');
  span.className = cls;
  span.textContent = text;
  return span;
}

// A name that wraps breaks after a separator (a run of "-", "_", "." or spaces) where it has one.
const SEPARATORS = /[-_.\s]+/g;
const HAS_SEPARATOR = /[-_.\s]/;

/** The parts of `text` that a line may end after: each ends with its separators (the last may not). */
function nameParts(text) {
  const parts = [];
  let at = 0;
  for (const m of text.matchAll(SEPARATORS)) {
    const end = m.index + m[0].length;
    if (end >= text.length) break;
    parts.push(text.slice(at, end));
    at = end;
  }
  parts.push(text.slice(at));
  return parts;
}

/** Appends `text` to `parent` with a line-break opportunity (<wbr>) after each of its separators. */
function appendBreakable(parent, text) {
  nameParts(text).forEach((part, i) => {
    if (i > 0) parent.append(document.createElement('wbr'));
    parent.append(part);
  });
}

// The label's text stays the whole name (textContent): a cut name keeps its middle in a hidden part.
// `tight`: the name fills its two lines only when broken anywhere (it is, as a cut name is).
function plainName(label, stem, ext, tight) {
  label.classList.remove('cut');
  label.classList.toggle('tight', !!tight);
  if (!tight && HAS_SEPARATOR.test(stem)) {
    label.replaceChildren();
    appendBreakable(label, stem);
  } else {
    label.textContent = stem;
  }
  if (ext) label.append(nameSpan('name-ext', ext));
}

const nameMeasure = document.createElement('canvas').getContext('2d');
let nameBox = null;  // {width, font} of the labels in the current layout

function readNameBox(label) {
  const width = label.clientWidth;
  if (!width) return null;
  const cs = getComputedStyle(label);
  return { width, font: cs.fontStyle + ' ' + cs.fontWeight + ' ' + cs.fontSize + ' ' + cs.fontFamily };
}

// A text's width is the sum of its characters' widths, each measured once per font: measuring whole
// names one by one makes thousands of tiles cost seconds. Kerning and ligatures only make a text
// narrower than that sum, so a name found to fit does fit.
let charWidths = new Map();  // of nameMeasure's font; emptied when that changes

function textWidth(text) {
  if (!text) return 0;
  let width = 0;
  for (const ch of text) {
    let w = charWidths.get(ch);
    if (w === undefined) {
      w = nameMeasure.measureText(ch).width;
      charWidths.set(ch, w);
    }
    width += w;
  }
  return width;
}

/**
 * The lines a name takes in a label `width` px wide when it breaks only after the separators of its stem
 * (the extension stays with the last part), and a part wider than a line anywhere (as the style sheet
 * lets it: overflow-wrap: anywhere).
 */
function linesAtSeparators(stem, ext, width) {
  const parts = nameParts(stem);
  parts[parts.length - 1] += ext;
  let lines = 1;
  let used = 0;
  for (const part of parts) {
    const w = textWidth(part);
    if (used + w <= width) {
      used += w;
      continue;
    }
    if (used > 0) lines += 1;
    used = 0;
    if (w <= width) {
      used = w;
      continue;
    }
    for (const ch of part) {
      const cw = textWidth(ch);
      if (used + cw > width && used > 0) {
        lines += 1;
        used = 0;
      }
      used += cw;
    }
  }
  return lines;
}

/** Fits the name into the label's two lines, cutting the middle of the stem when it is too long. */
function fitName(label, name) {
  const [stem, ext] = splitName(name);
  const extWidth = textWidth(ext);
  // Two lines, less what the first line may leave empty: a character, or the extension moving on.
  const room = 2 * nameBox.width - Math.max(14, extWidth) - extWidth - 2;
  // No character is narrower than 3 px at this size: a name of more characters than that never fits,
  // and is not measured whole (names may be kilobytes long).
  const chars = Array.from(stem);
  const most = Math.max(0, Math.floor(room / 3));
  if (chars.length <= most && textWidth(stem) <= room) {
    plainName(label, stem, ext, linesAtSeparators(stem, ext, nameBox.width) > 2);
    return;
  }
  // Keeping k characters: the first 60 % of them and the last 40 %.
  const headOf = (k) => Math.ceil(k * 0.6);
  const shown = (k) => chars.slice(0, headOf(k)).join('') + '…' + chars.slice(chars.length - (k - headOf(k))).join('');
  let lo = 0;
  let hi = Math.min(chars.length - 1, most);
  while (lo < hi) {
    const k = Math.ceil((lo + hi) / 2);
    if (textWidth(shown(k)) <= room) lo = k;
    else hi = k - 1;
  }
  const headEnd = headOf(lo);
  const tailStart = chars.length - (lo - headEnd);
  const head = chars.slice(0, headEnd).join('');
  const cut = chars.slice(headEnd, tailStart).join('');
  const tail = chars.slice(tailStart).join('');
  label.replaceChildren(nameSpan('name-head', head), nameSpan('name-cut', cut), nameSpan('name-tail', tail));
  if (ext) label.append(nameSpan('name-ext', ext));
  label.classList.add('cut');
}

// Names that may not fit two lines are measured; the rest (most) cost nothing.
const longLabels = listCon.getElementsByClassName('long-name');
function mayNotFit(name) {
  return !nameBox || name.length * 12 + 16 > 2 * nameBox.width;
}

// The labels' width is read from the layout only after the grid's width changed (reading it makes the
// engine lay out a grid that may hold many thousands of tiles).
let nameBoxStale = true;

/** The grid's width changed: the labels' width is read again before the next names are fitted. */
export function markNameBoxStale() {
  nameBoxStale = true;
}

function setTileName(label, name) {
  if (!mayNotFit(name)) {
    const [stem, ext] = splitName(name);
    plainName(label, stem, ext);
    return;
  }
  label.classList.add('long-name');
  if (nameBox && !nameBoxStale) {
    fitName(label, name);
    label.dataset.fit = '1';
  } else {
    const [stem, ext] = splitName(name);
    plainName(label, stem, ext);
    unfitted.push(label);
  }
}

// Long names shown whole until the labels' width is known (fitted by the next fitLongNames).
let unfitted = [];

/** Fits the long names: all of them after a change of layout (or when `all`), else those not fitted yet. */
export function fitLongNames(all) {
  if (!longLabels.length) {
    unfitted = [];
    return;
  }
  let changed = false;
  if (nameBoxStale || !nameBox) {
    const box = readNameBox(longLabels[0]);
    if (!box) return;
    changed = !nameBox || box.width !== nameBox.width || box.font !== nameBox.font;
    nameBox = box;
    nameBoxStale = false;
    nameMeasure.font = box.font;
    charWidths = new Map();
  }
  // Only the names not fitted yet, unless the layout changed: a piece of tiles costs what it holds.
  const labels = all || changed ? Array.from(longLabels) : unfitted;
  unfitted = [];
  for (const label of labels) {
    if (!label.isConnected || (!all && !changed && label.dataset.fit)) continue;
    const tile = label.closest('.tile');
    fitName(label, (tile && tile.dataset.name) || '');
    label.dataset.fit = '1';
  }
}

// Thumbnails that fail to load give way to the icon behind them (error events do not bubble).
listCon.addEventListener('error', (e) => {
  const img = e.target;
  if (!(img instanceof HTMLImageElement) || !img.classList.contains('tile-img')) return;
  img.classList.add('broken');
  const tile = img.closest('.tile');
  if (tile && tile.dataset.kind === 'file') tile.classList.add('no-thumb');
}, true);

// ---- The tiles' tooltip: the name and expiry, gone as soon as the tile is clicked or left ----

const tileTip = $('tile-tip');
let tipTile = null;
let tipTimer = 0;

export function hideTileTip() {
  clearTimeout(tipTimer);
  tipTimer = 0;
  tipTile = null;
  tileTip.hidden = true;
}

function placeTileTip(x, y) {
  const width = tileTip.offsetWidth;
  const height = tileTip.offsetHeight;
  tileTip.style.left = Math.max(4, Math.min(x + 12, window.innerWidth - width - 4)) + 'px';
  tileTip.style.top = (y + 18 + height > window.innerHeight ? y - height - 8 : y + 18) + 'px';
}

listCon.addEventListener('mouseover', (e) => {
  const tile = e.target.closest('.tile');
  if (!tile || tile === tipTile) return;
  hideTileTip();
  tipTile = tile;
  const x = e.clientX;
  const y = e.clientY;
  tipTimer = setTimeout(() => {
    if (tipTile !== tile || !tile.isConnected || !preview.hidden) return;
    let tip = tile.dataset.name || '';
    if (tile.dataset.kind === 'file' && tile.dataset.expire) tip += '\n有效期至：' + tile.dataset.expire;
    tileTip.textContent = tip;
    tileTip.hidden = false;
    placeTileTip(x, y);
  }, 600);
});
listCon.addEventListener('mouseout', (e) => {
  if (tipTile && !tipTile.contains(e.relatedTarget)) hideTileTip();
});
for (const type of ['mousedown', 'wheel', 'keydown']) document.addEventListener(type, hideTileTip, true);
gridScroll.addEventListener('scroll', hideTileTip, { passive: true });
