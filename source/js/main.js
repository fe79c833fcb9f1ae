/*
 * Script of the client's page.
 *
 * The client calls five global functions of this page (getHtmlTemplate, initImageEvent, resizeFrom,
 * readyUpdate, alert) and writes the contents of a fixed set of elements directly. The page calls the
 * client through window.host.NAME(...), each call returning a Promise.
 *
 * Names of folders and files come from the cloud service and are pasted into the tile templates by the
 * client. The templates therefore carry every such value only inside double-quoted data- attributes; the
 * page reads them back and shows them with textContent, never as markup.
 */
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);

  // ---------------------------------------------------------------------------------------------
  // Calls into the client
  // ---------------------------------------------------------------------------------------------

  /** Resolves with window.host once the client has registered its functions. */
  function hostReady() {
    const h = window.host;
    if (h && h.ready && typeof h.ready.then === 'function') {
      return h.ready.then(() => window.host);
    }
    return Promise.resolve(h);
  }

  /** Calls a client function by name; rejects when the client does not offer it. */
  function hostCall(name, ...args) {
    return hostReady().then((h) => {
      if (!h || typeof h[name] !== 'function') {
        throw new Error('客户端功能不可用：' + name);
      }
      return h[name](...args);
    });
  }

  function errorText(err) {
    if (err && typeof err === 'object' && 'message' in err) return String(err.message);
    return String(err);
  }

  /** Writes a page-side problem to the client's console output (and the web inspector). */
  function report(what, err) {
    const text = err === undefined ? String(what) : what + ': ' + errorText(err);
    if (window.console) console.warn('[page] ' + text);
    hostCall('gprintln', '[page] ' + text).catch(() => {});
  }

  window.addEventListener('error', (e) => report('脚本错误', e.message + ' @' + e.lineno));
  window.addEventListener('unhandledrejection', (e) => report('未处理的异步错误', e.reason));

  // ---------------------------------------------------------------------------------------------
  // Templates of the tiles and the path bar
  // ---------------------------------------------------------------------------------------------

  const CHECK = '<span class="tile-check" role="checkbox" aria-label="选择"></span>';
  // The page icon itself is drawn by the style sheet: a folder of 100,000 files repeats this text as
  // often, so every byte here counts.
  const FILE_ICON = '<span class="file-icon"><span class="file-ext"></span></span>';

  function fileTemplate(shapeClass) {
    return '<div class="tile tile-file ' + shapeClass + '" role="option" tabindex="-1" data-kind="file"' +
      ' data-key="{{.key}}" data-type="{{.file_type}}" data-id="{{.file_id}}" data-src="{{.src}}"' +
      ' data-name="{{.name}}" data-expire="{{.file_expire_time}}">' + CHECK +
      '<div class="tile-thumb"><img class="tile-img" alt="" draggable="false" loading="lazy">' + FILE_ICON +
      '</div>' +
      '<div class="tile-name"></div></div>';
  }

  const TEMPLATES = {
    dir: '<div class="tile tile-dir" role="option" tabindex="-1" data-kind="dir" data-key="{{.key}}"' +
      ' data-src="{{.src}}" data-name="{{.name}}">' + CHECK +
      '<div class="tile-thumb"><img class="tile-img" alt="" draggable="false" loading="lazy"></div>' +
      '<div class="tile-name"></div></div>',
    file: fileTemplate('tile-s'),
    filew: fileTemplate('tile-w'),
    fileh: fileTemplate('tile-h'),
    nav: '<span class="crumb {{.nav}}" data-path="{{.path}}" data-dir="{{.dir}}"></span>',
  };

  /** The HTML template of one kind of tile or path-bar entry; "" for an unknown kind. */
  window.getHtmlTemplate = function getHtmlTemplate(kind) {
    return Object.prototype.hasOwnProperty.call(TEMPLATES, kind) ? TEMPLATES[kind] : '';
  };

  // ---------------------------------------------------------------------------------------------
  // Rendering the client's tiles: text and pictures from the data- attributes
  // ---------------------------------------------------------------------------------------------

  const listCon = $('list_con');
  const pathbox = $('pathbox');
  const gridScroll = $('grid-scroll');
  const KEY_RE = /^\d+$/;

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

  function hydrateTile(tile) {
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
  function splitName(name) {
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

  // The label's text stays the whole name (textContent): a cut name keeps its middle in a hidden part.
  function plainName(label, stem, ext) {
    label.classList.remove('cut');
    label.textContent = stem;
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
      plainName(label, stem, ext);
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
  function fitLongNames(all) {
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
    nameBoxStale = true;
    clearTimeout(refitTimer);
    refitTimer = setTimeout(() => fitLongNames(false), 120);
  }).observe(gridScroll);  // its width is the list's; its height, unlike the list's, is not the tiles'

  // Thumbnails that fail to load give way to the icon behind them (error events do not bubble).
  listCon.addEventListener('error', (e) => {
    const img = e.target;
    if (!(img instanceof HTMLImageElement) || !img.classList.contains('tile-img')) return;
    img.classList.add('broken');
    const tile = img.closest('.tile');
    if (tile && tile.dataset.kind === 'file') tile.classList.add('no-thumb');
  }, true);

  function crumbs() {
    return Array.from(pathbox.querySelectorAll('.crumb'));
  }

  /**
   * The folder a path-bar entry leads to. The client writes a backslash before every double quote of
   * the path (an escape the page's HTML does not use), so one backslash before each quote is dropped.
   */
  function crumbPath(crumb) {
    return (crumb.dataset.path || '').replace(/\\"/g, '"');
  }

  function hydrateCrumbs() {
    const list = crumbs();
    let fresh = false;
    list.forEach((crumb, i) => {
      if (crumb.dataset.ready) return;
      fresh = true;
      crumb.dataset.ready = '1';
      const dir = crumb.dataset.dir || '';
      const isRoot = i === 0 && crumb.classList.contains('nav') && crumbPath(crumb) === '';
      const text = isRoot ? '全部文件' : dir.replace(/\/+$/, '') || dir;
      crumb.textContent = text;
      crumb.title = isRoot ? '回到全部文件' : text;
      if (crumb.classList.contains('nav')) {
        crumb.setAttribute('role', 'link');
        crumb.tabIndex = 0;
      } else {
        crumb.setAttribute('aria-current', 'location');
      }
      if (i > 0) {
        const sep = document.createElement('span');
        sep.className = 'crumb-sep';
        sep.setAttribute('aria-hidden', 'true');
        sep.textContent = '›';
        crumb.before(sep);
      }
    });
    $('go-up').disabled = list.length < 2;
    // Keep the current folder in sight when the path is long. Only for a new path bar: reading its
    // width lays the page out, and a piece of tiles arriving must not pay that for a whole grid.
    if (fresh) pathbox.scrollLeft = pathbox.scrollWidth;
  }

  // ---- Tiles in blocks of whole rows ----
  // The client writes the tiles straight into #list_con: a whole view, then pieces appended at its end.
  // The page moves them, in their order, into blocks of whole rows, each a grid of its own: a piece of
  // tiles then costs the layout of its own blocks and not of every tile above it, and a change inside a
  // tile lays out one block. Each tile is made ready once, as it is moved.
  const BLOCK_TILES = 240;  // about this many tiles to a block, in whole rows
  let columns = 0;  // the grid's columns; 0 until the list has a width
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

  function hydrateAll() {
    hydrateNewTiles();
    fitLongNames(false);
    hideTileTip();
    hydrateCrumbs();
    updateSelectionUi();
  }

  let lastPathKey = null;

  /** Called by the client after each piece of tiles of a rendering of the folder view. */
  window.initImageEvent = function initImageEvent() {
    hydrateAll();
    endNavigation();
    const pathKey = crumbs().map(crumbPath).join('\u0000') + '|' + crumbs().length;
    if (pathKey !== lastPathKey) {
      gridScroll.scrollTop = 0;
      lastPathKey = pathKey;
    }
  };

  // The client may write the view without calling initImageEvent (or before): render what arrives.
  // The page's own moves of tiles into blocks are not news.
  const arrivals = new MutationObserver(() => {
    hydrateAll();
    arrivals.takeRecords();
  });
  arrivals.observe(listCon, { childList: true });
  new MutationObserver(hydrateCrumbs).observe(pathbox, { childList: true });

  // ---- The tiles' tooltip: the name and expiry, gone as soon as the tile is clicked or left ----

  const tileTip = $('tile-tip');
  let tipTile = null;
  let tipTimer = 0;

  function hideTileTip() {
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

  // ---------------------------------------------------------------------------------------------
  // Selection
  // ---------------------------------------------------------------------------------------------

  const selectAll = $('select-all');
  let anchorTile = null;

  function tiles() {
    return Array.from(listCon.querySelectorAll('.tile:not(.invalid)'));
  }

  // Live lists for counting: a count stays cheap however many tiles a folder has.
  const allTiles = listCon.getElementsByClassName('tile');
  const invalidTiles = listCon.getElementsByClassName('invalid');
  const chosenTiles = listCon.getElementsByClassName('selected');

  function setSelected(tile, on) {
    tile.classList.toggle('selected', on);
    tile.setAttribute('aria-selected', on ? 'true' : 'false');
  }

  function selectedTiles() {
    return Array.from(listCon.querySelectorAll('.tile.selected'));
  }

  function clearSelection() {
    selectedTiles().forEach((t) => setSelected(t, false));
    anchorTile = null;
    updateSelectionUi();
  }

  function toggleTile(tile) {
    setSelected(tile, !tile.classList.contains('selected'));
    anchorTile = tile;
    updateSelectionUi();
  }

  function selectRange(tile) {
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
  function selectionChoice() {
    const choice = { dir: [], file: [] };
    selectedTiles().forEach((tile) => {
      const key = tile.dataset.key || '';
      if (!KEY_RE.test(key)) return;
      (tile.dataset.kind === 'dir' ? choice.dir : choice.file).push(key);
    });
    return choice;
  }

  function updateSelectionUi() {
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

  // ---------------------------------------------------------------------------------------------
  // Folder navigation
  // ---------------------------------------------------------------------------------------------

  let navigating = false;
  let navTimer = 0;

  function beginNavigation() {
    navigating = true;
    listCon.classList.add('busy');
    // A rendering that never reports back must not lock the view.
    clearTimeout(navTimer);
    navTimer = setTimeout(endNavigation, 8000);
  }

  function endNavigation() {
    navigating = false;
    clearTimeout(navTimer);
    listCon.classList.remove('busy');
  }

  let currentPath = '';  // the folder asked for last

  function goTo(path) {
    if (navigating) return;
    if (path !== currentPath) forgetEndedBatch();
    currentPath = path;
    beginNavigation();
    hostCall('loadPath', path).catch((err) => {
      endNavigation();
      report('loadPath', err);
      showDialog('无法打开文件夹：' + errorText(err));
    });
  }

  function openFolder(tile) {
    const key = tile.dataset.key || '';
    if (navigating || !KEY_RE.test(key)) return;
    beginNavigation();
    hostCall('getDirPath', Number(key))
      .then((path) => {
        if (typeof path !== 'string' || path === '') {
          // The folder list changed under the click; the next rendering brings fresh tiles.
          endNavigation();
          report('getDirPath gave no path for key ' + key);
          return;
        }
        navigating = false;
        goTo(path);
      })
      .catch((err) => {
        endNavigation();
        report('getDirPath', err);
        showDialog('无法打开文件夹：' + errorText(err));
      });
  }

  function goUp() {
    const list = crumbs();
    if (list.length >= 2) goTo(crumbPath(list[list.length - 2]));
  }

  pathbox.addEventListener('click', (e) => {
    const crumb = e.target.closest('.crumb');
    if (crumb && crumb.classList.contains('nav')) goTo(crumbPath(crumb));
    // At the root the bar is empty and shows "全部文件" by itself: a click renders the root again.
    else if (!pathbox.firstElementChild) goTo('');
  });

  // -------------------------------------------------------------------------------------------
  // A file list that could not be loaded: the reason, a retry button, and retries by themselves
  // -------------------------------------------------------------------------------------------

  const listLayout = document.querySelector('.list-layout');
  const listErrorText = $('list-error-text');
  const listErrorNext = $('list-error-next');
  const RETRY_DELAYS = [5, 10, 20, 40, 60];  // seconds; the last one repeats
  let listRetries = 0;
  let listRetryAt = 0;
  let listRetryTimer = 0;

  function retryList() {
    clearInterval(listRetryTimer);
    listRetryTimer = 0;
    listErrorNext.textContent = '正在重新加载…';
    navigating = false;
    goTo(currentPath);
  }

  function onListError() {
    const failed = (listErrorText.textContent || '') !== '';
    listLayout.classList.toggle('list-failed', failed);
    clearInterval(listRetryTimer);
    listRetryTimer = 0;
    if (!failed) {
      listRetries = 0;
      listErrorNext.textContent = '';
      return;
    }
    const delay = RETRY_DELAYS[Math.min(listRetries, RETRY_DELAYS.length - 1)];
    listRetries += 1;
    listRetryAt = Date.now() + delay * 1000;
    const tick = () => {
      const left = Math.ceil((listRetryAt - Date.now()) / 1000);
      if (left <= 0) retryList();
      else listErrorNext.textContent = left + ' 秒后自动重试';
    };
    tick();
    listRetryTimer = setInterval(tick, 1000);
  }
  new MutationObserver(onListError).observe(listErrorText, { childList: true, characterData: true, subtree: true });
  // A retry by hand starts the waits between automatic ones from the shortest again.
  $('list-retry').addEventListener('click', () => {
    listRetries = 0;
    retryList();
  });
  pathbox.addEventListener('keydown', (e) => {
    const crumb = e.target.closest('.crumb');
    if (crumb && crumb.classList.contains('nav') && (e.key === 'Enter' || e.key === ' ')) {
      e.preventDefault();
      goTo(crumbPath(crumb));
    }
  });
  $('go-up').addEventListener('click', goUp);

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

  // ---------------------------------------------------------------------------------------------
  // Preview with zoom and panning
  // ---------------------------------------------------------------------------------------------

  const preview = $('preview');
  const previewImg = $('preview-img');
  const previewPan = $('preview-pan');
  const stage = $('preview-stage');
  let previewTile = null;
  let pan = { x: 0, y: 0 };

  const MIN_SCALE = 0.1;
  const MAX_SCALE = 10;

  /** The zoom in force: the client resets it through the same style (scale(1.000000)). */
  function currentScale() {
    const m = /scale\(\s*([-+0-9.eE]+)/.exec(previewImg.style.transform || '');
    const v = m ? parseFloat(m[1]) : 1;
    return Number.isFinite(v) && v > 0 ? v : 1;
  }

  function setScale(s) {
    const v = Math.min(MAX_SCALE, Math.max(MIN_SCALE, s));
    previewImg.style.transform = 'scale(' + v.toFixed(6) + ')';
  }

  /** How far a zoomed picture may move each way: its edges never come inside the stage's. */
  function panLimits() {
    const s = currentScale();
    return {
      x: Math.max(0, (previewImg.offsetWidth * s - stage.clientWidth) / 2),
      y: Math.max(0, (previewImg.offsetHeight * s - stage.clientHeight) / 2),
    };
  }

  function setPan(x, y) {
    const limit = panLimits();
    x = Math.round(Math.max(-limit.x, Math.min(limit.x, x)));
    y = Math.round(Math.max(-limit.y, Math.min(limit.y, y)));
    pan = { x, y };
    previewPan.style.transform = x || y ? 'translate(' + x + 'px, ' + y + 'px)' : '';
  }

  function showZoom() {
    const s = currentScale();
    $('zoom-text').textContent = Math.round(s * 100) + '%';
    if (s <= 1 && (pan.x || pan.y)) setPan(0, 0);
    else if (pan.x || pan.y) setPan(pan.x, pan.y);  // a smaller picture may move less far
  }
  window.addEventListener('resize', () => {
    if (!preview.hidden && (pan.x || pan.y)) setPan(pan.x, pan.y);
  });
  new MutationObserver(showZoom).observe(previewImg, { attributes: true, attributeFilter: ['style'] });

  function fileTiles() {
    return tiles().filter((t) => t.dataset.kind === 'file');
  }

  // ---- Files that are not pictures: their icon, name, size and type; a video plays where it can ----

  const previewVideo = $('preview-video');
  const previewFile = $('preview-file');
  const previewFacts = $('preview-facts');
  const PICTURE_EXTS = ['jpg', 'jpeg', 'png', 'gif', 'bmp', 'webp', 'svg', 'ico', 'avif'];
  const VIDEO_TYPES = {
    mp4: 'video/mp4', m4v: 'video/mp4', mov: 'video/quicktime', webm: 'video/webm', ogv: 'video/ogg',
    mkv: 'video/x-matroska', avi: 'video/x-msvideo',
  };
  const TYPE_WORDS = {
    txt: '文本文件', md: '文本文件', log: '文本文件', csv: 'CSV 表格', pdf: 'PDF 文档', doc: 'Word 文档',
    docx: 'Word 文档', xls: 'Excel 表格', xlsx: 'Excel 表格', ppt: 'PowerPoint 演示文稿',
    pptx: 'PowerPoint 演示文稿', zip: '压缩文件', rar: '压缩文件', '7z': '压缩文件', mp3: '音频', wav: '音频',
    m4a: '音频', flac: '音频', heic: 'HEIC 图片', raw: 'RAW 图片', dng: 'RAW 图片', cr2: 'RAW 图片',
    nef: 'RAW 图片', arw: 'RAW 图片', tif: 'TIFF 图片', tiff: 'TIFF 图片',
  };
  let previewKind = 'picture';

  function extOf(name) {
    return splitName(name)[1].slice(1).toLowerCase();
  }

  /** 'picture' (the preview picture with zoom), 'video' (the engine can play it) or 'file'. */
  function kindOf(tile) {
    const ext = extOf(tile.dataset.name || '');
    if (tile.dataset.type === '1' || PICTURE_EXTS.includes(ext)) return 'picture';
    const mime = VIDEO_TYPES[ext];
    if (mime && previewVideo.canPlayType(mime) !== '') return 'video';
    return 'file';
  }

  function typeWords(ext, kind) {
    if (TYPE_WORDS[ext]) return TYPE_WORDS[ext];
    if (VIDEO_TYPES[ext] || kind === 'video') return '视频';
    return ext ? ext.toUpperCase() + ' 文件' : '文件';
  }

  function stopVideo() {
    previewVideo.pause();
    previewVideo.removeAttribute('src');
    previewVideo.load();
    previewVideo.hidden = true;
  }

  /** Shows the file's card; `facts` (from the client) adds its size, `note` a line below. */
  function showFileCard(tile, facts, note) {
    const name = tile.dataset.name || '';
    const ext = extOf(name);
    $('preview-file-ext').textContent = ext || '?';
    $('preview-file-name').textContent = name;
    const size = facts && Number.isFinite(Number(facts.size)) && Number(facts.size) >= 0
      ? byteText(facts.size) : '…';
    $('preview-file-meta').textContent = size + ' · ' + typeWords(ext, previewKind);
    $('preview-file-note').textContent = note || '';
    previewFile.hidden = false;
  }

  function previewFactsOf(tile) {
    try {
      const facts = JSON.parse(previewFacts.getAttribute('data-file') || 'null');
      return facts && typeof facts === 'object' && String(facts.key) === tile.dataset.key ? facts : null;
    } catch (err) {
      return null;
    }
  }

  function onPreviewFacts() {
    if (preview.hidden || !previewTile || previewKind === 'picture') return;
    const facts = previewFactsOf(previewTile);
    if (!facts) return;
    const local = typeof facts.local === 'string' && /^file:\/\//.test(facts.local) ? facts.local : '';
    if (previewKind === 'video' && local) {
      previewFile.hidden = true;
      previewVideo.hidden = false;
      if (previewVideo.getAttribute('src') !== local) previewVideo.src = local;
      return;
    }
    let note = '此类文件不能预览，下载后用相应的程序打开。';
    if (previewKind === 'video') note = '视频缓存到本机后即可在这里播放。';
    else if (VIDEO_TYPES[extOf(previewTile.dataset.name || '')]) note = '此视频无法在这里播放，下载后用播放器打开。';
    showFileCard(previewTile, facts, note);
  }
  new MutationObserver(onPreviewFacts).observe(previewFacts, { attributes: true, attributeFilter: ['data-file'] });

  previewVideo.addEventListener('error', () => {
    if (previewVideo.hidden || !previewTile || !previewVideo.getAttribute('src')) return;
    previewVideo.hidden = true;
    showFileCard(previewTile, previewFactsOf(previewTile), '无法播放此视频，下载后用播放器打开。');
  });

  function openPreview(tile) {
    const key = tile.dataset.key || '';
    if (!KEY_RE.test(key)) return;
    hideTileTip();
    previewTile = tile;
    previewKind = kindOf(tile);
    preview.hidden = false;
    preview.classList.toggle('as-file', previewKind !== 'picture');
    preview.classList.toggle('waiting', previewKind === 'picture');
    stopVideo();
    previewFile.hidden = true;
    if (previewKind !== 'picture') showFileCard(tile, null, '');
    $('preview-error').hidden = true;
    $('preview-name').textContent = tile.dataset.name || '';
    previewImg.classList.remove('shown');
    previewImg.removeAttribute('src');
    setPan(0, 0);
    setScale(1);
    const all = fileTiles();
    const i = all.indexOf(tile);
    $('preview-prev').disabled = i <= 0;
    $('preview-next').disabled = i < 0 || i >= all.length - 1;
    hostCall('initView').catch((err) => report('initView', err));
    hostCall('getFileByKey', Number(key)).catch((err) => {
      preview.classList.remove('waiting');
      $('preview-error').hidden = false;
      report('getFileByKey', err);
    });
  }

  function stepPreview(delta) {
    const all = fileTiles();
    const i = all.indexOf(previewTile);
    const next = all[i + delta];
    if (i >= 0 && next) {
      openPreview(next);
      next.scrollIntoView({ block: 'nearest' });
    }
  }

  function closePreview() {
    if (preview.hidden) return;
    preview.hidden = true;
    stopVideo();
    previewImg.classList.remove('shown');
    previewImg.removeAttribute('src');
    if (previewTile && previewTile.isConnected) previewTile.focus({ preventScroll: true });
    previewTile = null;
  }

  previewImg.addEventListener('load', () => {
    if (previewKind !== 'picture') return;
    preview.classList.remove('waiting');
    $('preview-error').hidden = true;
    previewImg.classList.add('shown');
  });
  previewImg.addEventListener('error', () => {
    if (!previewImg.getAttribute('src') || previewKind !== 'picture') return;
    preview.classList.remove('waiting');
    previewImg.classList.remove('shown');
    $('preview-error').hidden = false;
  });

  $('zoom-in').addEventListener('click', () => setScale(currentScale() * 1.25));
  $('zoom-out').addEventListener('click', () => setScale(currentScale() / 1.25));
  $('zoom-reset').addEventListener('click', () => {
    setPan(0, 0);
    setScale(1);
  });
  $('preview-close').addEventListener('click', closePreview);
  $('preview-prev').addEventListener('click', () => stepPreview(-1));
  $('preview-next').addEventListener('click', () => stepPreview(1));

  stage.addEventListener('wheel', (e) => {
    e.preventDefault();
    if (e.deltaY === 0 || previewKind !== 'picture') return;
    setScale(currentScale() * (e.deltaY < 0 ? 1.15 : 1 / 1.15));
  }, { passive: false });

  // Two quick drags are not a double click.
  let draggedAt = 0;
  previewImg.addEventListener('dblclick', () => {
    if (Date.now() - draggedAt < 600) return;
    setPan(0, 0);
    setScale(currentScale() > 1.01 ? 1 : 2);
  });

  // Dragging moves a zoomed picture around.
  let drag = null;
  stage.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || e.target.closest('.nav-arrow') || currentScale() <= 1) return;
    drag = { id: e.pointerId, x: e.clientX - pan.x, y: e.clientY - pan.y };
    stage.setPointerCapture(e.pointerId);
    stage.classList.add('panning');
  });
  stage.addEventListener('pointermove', (e) => {
    if (drag && e.pointerId === drag.id) {
      setPan(e.clientX - drag.x, e.clientY - drag.y);
      draggedAt = Date.now();
    }
  });
  const endDrag = (e) => {
    if (drag && e.pointerId === drag.id) {
      drag = null;
      stage.classList.remove('panning');
    }
  };
  stage.addEventListener('pointerup', endDrag);
  stage.addEventListener('pointercancel', endDrag);

  // ---------------------------------------------------------------------------------------------
  // Batch download
  // ---------------------------------------------------------------------------------------------

  const saveDir = $('save-dir');
  const downloadBtn = $('download');
  const downnum = $('downnum');
  const downStatus = $('down-status');
  const SAVE_DIR_KEY = 'vostrel.saveDir';
  let downloadRunning = false;
  let pollTimer = 0;

  function loadSavedDir() {
    try {
      const v = window.localStorage.getItem(SAVE_DIR_KEY);
      if (v && !saveDir.value) saveDir.value = v;
    } catch (err) {
      // Storage may be unavailable for a local page; the field then simply starts empty.
    }
  }

  function rememberDir(dir) {
    try {
      window.localStorage.setItem(SAVE_DIR_KEY, dir);
    } catch (err) {
      // See loadSavedDir.
    }
  }

  const PREPARING = '正在准备下载…';

  function setRunning(on) {
    downloadRunning = on;
    downloadBtn.disabled = on;
    downloadBtn.classList.toggle('running', on);
    updateSelectionUi();
    if (!on) {
      clearInterval(pollTimer);
      pollTimer = 0;
      // A batch that ended without a word from the client leaves no stale "preparing" line behind.
      if (downnum.textContent === PREPARING) downnum.style.display = 'none';
    }
    showDownStatus();
  }

  /** Asks the client once in a while whether the batch still runs. */
  function pollDownStatus() {
    clearInterval(pollTimer);
    pollTimer = setInterval(() => {
      hostCall('getDownStatus')
        .then((status) => {
          if (Number(status) !== 1) setRunning(false);
        })
        .catch((err) => {
          report('getDownStatus', err);
          setRunning(false);
        });
    }, 700);
  }

  function markInvalid(input) {
    input.classList.add('invalid');
    input.focus();
  }
  saveDir.addEventListener('input', () => saveDir.classList.remove('invalid'));

  // Typed keys may reach the field a moment after a quick click (the input method hands them on):
  // the folder is read once the field has been still for a moment after the last key.
  let lastKeyAt = 0;
  let composing = false;
  saveDir.addEventListener('keydown', () => { lastKeyAt = Date.now(); });
  saveDir.addEventListener('input', () => { lastKeyAt = Date.now(); });
  saveDir.addEventListener('compositionstart', () => { composing = true; });
  saveDir.addEventListener('compositionend', () => { composing = false; lastKeyAt = Date.now(); });
  const SETTLE_MS = 300;

  function fieldSettled() {
    const started = Date.now();
    return new Promise((resolve) => {
      const check = () => {
        const quiet = Date.now() - lastKeyAt >= SETTLE_MS && !composing;
        if (quiet || Date.now() - started > 2000) resolve();
        else setTimeout(check, 50);
      };
      check();
    });
  }

  let starting = false;
  async function startDownload() {
    if (downloadRunning || starting) return;
    starting = true;
    try {
      await fieldSettled();
      await startDownloadNow();
    } finally {
      starting = false;
    }
  }

  async function startDownloadNow() {
    if (downloadRunning) return;
    const target = saveDir.value.trim();
    if (!target) {
      markInvalid(saveDir);
      showDialog('请先选择或填写保存文件的文件夹。');
      return;
    }
    if (!target.startsWith('/') && !/^file:\/\//i.test(target) && !/^~(\/|$)/.test(target)) {
      markInvalid(saveDir);
      showDialog('请填写完整的文件夹路径（以 / 或 ~ 开头），或点击“选择…”挑选文件夹。');
      return;
    }
    if (tiles().length === 0) {
      showDialog('当前文件夹中没有可下载的文件。');
      return;
    }
    let status = 0;
    try {
      status = Number(await hostCall('getDownStatus'));
    } catch (err) {
      report('getDownStatus', err);
    }
    if (status === 1) {
      showDialog('已有下载任务正在进行，请等它完成后再开始新的下载。');
      return;
    }
    const choice = selectionChoice();
    saveDir.classList.remove('invalid');
    rememberDir(target);
    setRunning(true);
    downnum.textContent = PREPARING;
    downnum.style.display = 'block';
    try {
      // The client decodes the folder as a URL query component ("+" would become a space), so it is
      // sent encoded: every character of the path then arrives unchanged.
      await hostCall('fileDownload', encodeURIComponent(target), JSON.stringify(choice));
    } catch (err) {
      setRunning(false);
      downnum.style.display = 'none';
      report('fileDownload', err);
      showDialog('无法开始下载：' + errorText(err));
      return;
    }
    pollDownStatus();
  }

  downloadBtn.addEventListener('click', startDownload);
  saveDir.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing) return;
    // The key press ends here: the dialog a refused folder opens must not see it (as its own Enter,
    // or as a click on the button that takes the focus).
    e.preventDefault();
    e.stopPropagation();
    startDownload();
  });

  $('choose-dir').addEventListener('click', () => {
    hostReady()
      .then((h) => {
        if (!h || typeof h.chooseFolder !== 'function') {
          showDialog('无法打开文件夹选择窗口，请直接在输入框中填写保存路径。');
          return null;
        }
        // The chooser opens in the folder typed or used last (the client falls back on the user's
        // pictures folder, then the home folder).
        let last = saveDir.value.trim();
        try {
          if (!last) last = window.localStorage.getItem(SAVE_DIR_KEY) || '';
        } catch (err) {
          // See loadSavedDir.
        }
        return h.chooseFolder(last);
      })
      .then((dir) => {
        if (typeof dir === 'string' && dir !== '') {
          saveDir.value = dir;
          rememberDir(dir);
        }
      })
      .catch((err) => {
        report('chooseFolder', err);
        showDialog('无法打开文件夹选择窗口：' + errorText(err));
      });
  });

  // ---- The batch's detail beside the client's count: current file, bytes, speed, time left ----

  const downInfo = $('down-info');
  const downDetail = $('down-detail');
  const downCancel = $('down-cancel');
  const downReasons = $('down-reasons');
  const downOpenLog = $('down-open-log');
  const downOpenFolder = $('down-open-folder');

  function batchProgress() {
    try {
      const p = JSON.parse(downInfo.getAttribute('data-progress') || 'null');
      return p && typeof p === 'object' ? p : null;
    } catch (err) {
      return null;
    }
  }

  function byteText(n) {
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let v = Number(n) || 0;
    let u = 0;
    while (v >= 1024 && u < units.length - 1) {
      v /= 1024;
      u += 1;
    }
    return (u === 0 ? String(Math.round(v)) : v < 10 ? v.toFixed(2) : v < 100 ? v.toFixed(1) : v.toFixed(0)) +
      ' ' + units[u];
  }

  function durationText(seconds) {
    const s = Math.max(0, Math.round(seconds));
    if (s < 60) return s + ' 秒';
    const m = Math.floor(s / 60);
    if (m < 60) return m + ' 分 ' + (s % 60) + ' 秒';
    return Math.floor(m / 60) + ' 小时 ' + (m % 60) + ' 分';
  }

  let refusalShown = '';
  function showDownDetail() {
    const p = batchProgress();
    const state = p ? p.state : '';
    const running = state === 'running' && downloadRunning;
    let detail = '';
    if (running) {
      const parts = [];
      if (p.file) parts.push('当前：' + p.file);
      if (p.total > 0) parts.push(byteText(p.done) + ' / ' + byteText(p.total));
      if (p.speed > 0) parts.push(byteText(p.speed) + '/s');
      if (p.left >= 0 && p.speed > 0) parts.push('剩余约 ' + durationText(p.left));
      detail = parts.join(' · ');
    } else if (state === 'done' || state === 'cancelled') {
      detail = '保存在 ' + p.folder;
    }
    downDetail.textContent = detail;
    downDetail.title = detail;
    const ended = state === 'done' || state === 'cancelled';
    downCancel.hidden = !running;
    if (!running) {
      downCancel.disabled = false;
      downCancel.textContent = '取消下载';
    }
    downReasons.hidden = !(ended && p.failed > 0);
    downOpenLog.hidden = !(ended && p.failed > 0);
    downOpenFolder.hidden = !(ended && p.saved > 0);
    if (state === 'refused' && p.message && refusalShown !== downInfo.getAttribute('data-progress')) {
      refusalShown = downInfo.getAttribute('data-progress');
      // A folder that cannot take the files is not offered again at the next start.
      try {
        if (window.localStorage.getItem(SAVE_DIR_KEY) === saveDir.value.trim()) {
          window.localStorage.removeItem(SAVE_DIR_KEY);
        }
      } catch (err) {
        // See loadSavedDir.
      }
      saveDir.classList.add('invalid');
      showDialog(p.message, { title: '无法开始下载' });
    }
  }
  new MutationObserver(showDownDetail).observe(downInfo, { attributes: true, attributeFilter: ['data-progress'] });

  /** An ended batch's summary belongs to the folder it was started in: moving on puts it away. */
  function forgetEndedBatch() {
    if (!downloadRunning && downnum.style.display !== 'none') downnum.style.display = 'none';
  }

  downCancel.addEventListener('click', () => {
    downCancel.disabled = true;
    downCancel.textContent = '正在取消…';
    hostCall('cancelDownload').catch((err) => {
      downCancel.disabled = false;
      downCancel.textContent = '取消下载';
      report('cancelDownload', err);
    });
  });
  downReasons.addEventListener('click', () => {
    const text = $('down-failures').textContent || '日志中有详细记录。';
    showDialog(text, { title: '以下文件没有保存' });
  });
  downOpenLog.addEventListener('click', () => {
    hostCall('openLog').catch((err) => report('openLog', err));
  });
  downOpenFolder.addEventListener('click', () => {
    hostCall('openSaveFolder').catch((err) => report('openSaveFolder', err));
  });

  /** Mirrors the client's progress text into the status strip: progress bar, finished, failures. */
  function showDownStatus() {
    const text = downnum.textContent || '';
    const visible = downnum.style.display !== 'none' && text !== '';
    downStatus.classList.toggle('show', visible);
    const refused = text.startsWith('无法开始下载');
    const finished = text.startsWith('全部下载完成') || text.startsWith('下载已取消') || refused;
    downStatus.classList.toggle('running', visible && !finished && downloadRunning);
    downStatus.classList.toggle('done', finished && !text.includes('失败') && !refused);
    downStatus.classList.toggle('failed', finished && (text.includes('失败') || refused));
    const m = /(\d+)\s*\/\s*(\d+)/.exec(text);
    const fill = $('down-progress-fill');
    fill.style.width = !finished && m && Number(m[2]) > 0 ? (100 * Number(m[1])) / Number(m[2]) + '%' : '0';
    downStatus.title = text;
    showDownDetail();
  }
  new MutationObserver(showDownStatus).observe(downnum, {
    childList: true, characterData: true, subtree: true, attributes: true, attributeFilter: ['style'],
  });
  $('down-status-close').addEventListener('click', () => {
    downnum.style.display = 'none';
  });

  // ---- The prefetch's quiet indicator ----

  const cacheState = $('cache-state');
  function showCacheState() {
    let c = null;
    try {
      c = JSON.parse(cacheState.getAttribute('data-cache') || 'null');
    } catch (err) {
      c = null;
    }
    if (!c || typeof c !== 'object') return;
    const count = c.cached + '/' + c.total;
    const words = {
      running: '缓存 ' + count,
      paused: '缓存 ' + count + '（下载时暂停）',
      offline: '缓存 ' + count + '（网络中断，继续重试）',
      full: '缓存 ' + count + '（磁盘空间不足，已停止）',
      done: '已全部缓存 ' + count,
    };
    cacheState.textContent = words[c.state] || '';
    cacheState.className = 'cache-state ' + (c.state || '');
  }
  new MutationObserver(showCacheState).observe(cacheState, { attributes: true, attributeFilter: ['data-cache'] });

  // ---------------------------------------------------------------------------------------------
  // Login QR code
  // ---------------------------------------------------------------------------------------------

  const qrImg = $('qrcode');
  const qrBox = $('qr-box');
  const qrStatus = $('qrcodetxt');
  const qrHint = $('qr-hint');
  const qrTimerText = $('qr-timer');
  const EXPIRED_PICTURE = 'img/qrcode_expired.png';
  const UNMARSHAL_TEXT = 'refreshLoginStatus json unmarshal error:';
  const QR_LIFETIME_KEY = 'vostrel.qrLifetime';
  // Expired codes replaced without asking, in a row; then the user is asked to refresh.
  const MAX_AUTO_RENEWS = 3;
  let qrTimer = 0;
  let qrShownAt = 0;       // when the code on show appeared (0: none, or its time is unknown)
  let qrShownSrc = '';
  let autoRenews = 0;
  let renewTimer = 0;
  let qrLifetime = 0;      // a code's lifetime in ms as seen on the last code that expired
  try {
    qrLifetime = Number(window.localStorage.getItem(QR_LIFETIME_KEY)) || 0;
  } catch (err) {
    // No storage: the lifetime is learnt again from the first code that expires.
  }

  function qrSettled() {
    clearTimeout(qrTimer);
    qrBox.classList.remove('waiting');
  }

  function onQrSource() {
    const src = qrImg.getAttribute('src') || '';
    const expired = src.includes('qrcode_expired');
    qrBox.classList.toggle('expired', expired);
    qrBox.title = expired ? '点击刷新二维码' : '';
    if (src && !expired && src !== qrShownSrc) {
      qrShownSrc = src;
      qrShownAt = Date.now();
    }
    if (src) qrSettled();
    showQrTime();
  }
  new MutationObserver(onQrSource).observe(qrImg, { attributes: true, attributeFilter: ['src'] });

  qrImg.addEventListener('error', () => {
    const src = qrImg.getAttribute('src') || '';
    if (!src) return;
    // A code that cannot be shown is as good as expired: offer a new one (our own copy of the picture).
    if (src !== EXPIRED_PICTURE) qrImg.setAttribute('src', EXPIRED_PICTURE);
    qrBox.classList.add('expired');
    qrSettled();
  });

  function formatSeconds(s) {
    const m = Math.floor(s / 60);
    const r = s % 60;
    return m + ':' + (r < 10 ? '0' : '') + r;
  }

  /** The time left on the code on show, once a code's lifetime has been seen. */
  function showQrTime() {
    const state = qrStatus.getAttribute('data-state') || '';
    const live = qrShownAt && qrLifetime > 0 && !qrBox.classList.contains('expired') &&
      (state === '' || state === 'scanned' || state === 'retrying');
    if (!live) {
      qrTimerText.textContent = '';
      return;
    }
    const left = Math.ceil((qrLifetime - (Date.now() - qrShownAt)) / 1000);
    qrTimerText.textContent = left > 0 ? '二维码 ' + formatSeconds(left) + ' 后失效' : '二维码即将失效';
  }
  setInterval(showQrTime, 1000);

  /** What the client's state of the code means for the user, beside the client's own text. */
  function onQrState() {
    const state = qrStatus.getAttribute('data-state') || '';
    const text = qrStatus.textContent || '';
    const raw = text.startsWith(UNMARSHAL_TEXT);
    qrStatus.classList.toggle('raw', raw);
    qrStatus.title = raw ? text : '';
    qrBox.classList.toggle('offline', state === 'offline');
    clearTimeout(renewTimer);
    let hint = '';
    if (state === 'failed' && raw) {
      hint = '登录服务返回了无法识别的内容，请点击“刷新二维码”重试。';
    } else if (state === 'expired') {
      if (qrShownAt) {
        qrLifetime = Date.now() - qrShownAt;
        try {
          window.localStorage.setItem(QR_LIFETIME_KEY, String(qrLifetime));
        } catch (err) {
          // See above.
        }
      }
      qrShownAt = 0;
      if (autoRenews < MAX_AUTO_RENEWS) {
        autoRenews += 1;
        hint = '二维码已过期，正在自动获取新的二维码…';
        renewTimer = setTimeout(() => reloadQrcode(true), 1500);
      } else {
        hint = '二维码已过期，请点击二维码或“刷新二维码”获取新的二维码。';
      }
    } else if (state === 'scanned') {
      autoRenews = 0;
    }
    qrHint.textContent = hint;
    showQrTime();
  }
  new MutationObserver(onQrState).observe(qrStatus, {
    attributes: true, attributeFilter: ['data-state'], childList: true, characterData: true, subtree: true,
  });

  // Waits for a code; one that has not arrived after 30 s is offered again as expired.
  function waitForQrcode() {
    qrBox.classList.add('waiting');
    qrBox.classList.remove('expired');
    qrStatus.textContent = '';
    qrHint.textContent = '';
    qrShownAt = 0;
    clearTimeout(qrTimer);
    qrTimer = setTimeout(() => {
      qrBox.classList.remove('waiting');
      qrBox.classList.add('expired');
      qrImg.setAttribute('src', EXPIRED_PICTURE);
      qrStatus.textContent = '获取二维码超时，请点击刷新重试';
    }, 30000);
  }

  /** A new code; `automatic` when the page renews an expired one by itself. */
  function reloadQrcode(automatic) {
    if (qrBox.classList.contains('waiting')) return;
    clearTimeout(renewTimer);
    if (automatic !== true) autoRenews = 0;
    waitForQrcode();
    hostCall('reloadLoginQrcode').catch((err) => {
      qrSettled();
      qrBox.classList.add('expired');
      qrStatus.textContent = '无法刷新二维码：' + errorText(err);
      report('reloadLoginQrcode', err);
    });
  }

  $('qr-refresh').addEventListener('click', () => reloadQrcode(false));
  qrBox.addEventListener('click', () => {
    if (qrBox.classList.contains('expired')) reloadQrcode(false);
  });
  if (!qrImg.getAttribute('src')) waitForQrcode();
  onQrSource();

  /** Called by the client once the login is confirmed, before it switches to the list view. */
  window.resizeFrom = function resizeFrom() {
    clearTimeout(qrTimer);
    clearTimeout(renewTimer);
    closePreview();
    clearSelection();
    gridScroll.scrollTop = 0;
    loadSavedDir();
    document.body.classList.add('signed-in');
  };

  // ---------------------------------------------------------------------------------------------
  // Update notice
  // ---------------------------------------------------------------------------------------------

  const notice = $('update-notice');
  const updateChip = $('update-chip');
  const installBtn = $('update-install');

  /** Called by the client when an update has been fetched and can be installed. */
  window.readyUpdate = function readyUpdate() {
    updateChip.hidden = true;
    notice.hidden = false;
  };

  $('update-later').addEventListener('click', () => {
    notice.hidden = true;
    updateChip.hidden = false;
  });
  updateChip.addEventListener('click', () => window.readyUpdate());

  let installing = false;  // from the click until the client answers (it ends when the start works)
  installBtn.addEventListener('click', async () => {
    if (installing) return;
    installing = true;
    // The client ends at once when the installation starts, cutting a batch download short: ask first
    // while one runs, by the client's word or, should it not answer, by the page's own.
    let busy = downloadRunning;
    try {
      busy = Number(await hostCall('getDownStatus')) === 1 || downloadRunning;
    } catch (err) {
      report('getDownStatus', err);
    }
    if (busy) {
      const go = await showDialog('文件仍在下载中，现在安装更新会中断下载。确定立即安装吗？',
        { ok: '立即安装', cancel: '取消' });
      if (!go) {
        installing = false;
        return;
      }
    }
    installBtn.disabled = true;
    installBtn.textContent = '正在启动安装…';
    // On success the client ends at once; a result means it could not start the installer (it then
    // shows its own message through alert).
    hostCall('doUpdate')
      .catch((err) => {
        report('doUpdate', err);
        showDialog('启动升级失败：' + errorText(err));
      })
      .then(() => {
        installing = false;
        installBtn.disabled = false;
        installBtn.textContent = '立即安装';
      });
  });

  // ---------------------------------------------------------------------------------------------
  // Message dialog (replaces the browser's blocking alert)
  // ---------------------------------------------------------------------------------------------

  const dialog = $('dialog');
  const dialogOk = $('dialog-ok');
  const dialogCancel = $('dialog-cancel');
  const dialogQueue = [];
  let dialogCurrent = null;
  let focusBeforeDialog = null;

  /**
   * Shows a message without blocking the page. With options.cancel it asks a question; the Promise
   * resolves to true for OK, false for cancel. Messages arriving meanwhile wait their turn.
   */
  function showDialog(message, options) {
    return new Promise((resolve) => {
      dialogQueue.push({ message: message == null ? '' : String(message), options: options || {}, resolve });
      if (!dialogCurrent) nextDialog();
    });
  }

  function nextDialog() {
    dialogCurrent = dialogQueue.shift() || null;
    if (!dialogCurrent) {
      dialog.hidden = true;
      if (focusBeforeDialog && focusBeforeDialog.isConnected) focusBeforeDialog.focus({ preventScroll: true });
      focusBeforeDialog = null;
      return;
    }
    const { message, options } = dialogCurrent;
    if (dialog.hidden) focusBeforeDialog = document.activeElement;
    $('dialog-title').textContent = options.title || '提示';
    $('dialog-text').textContent = message;
    dialogOk.textContent = options.ok || '确定';
    dialogCancel.textContent = options.cancel || '取消';
    dialogCancel.hidden = !options.cancel;
    dialog.hidden = false;
    dialogOk.focus();
  }

  function closeDialog(answer) {
    if (!dialogCurrent) return;
    dialogCurrent.resolve(answer);
    nextDialog();
  }

  dialogOk.addEventListener('click', () => closeDialog(true));
  dialogCancel.addEventListener('click', () => closeDialog(false));

  /** The page's own alert: called by the client with a message; returns at once. */
  window.alert = function alert(message) {
    showDialog(message);
  };

  // ---------------------------------------------------------------------------------------------
  // Keyboard and window behaviour
  // ---------------------------------------------------------------------------------------------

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

  hydrateAll();

  // Tell the client that the page's script has run: a page without it is a page that did not come up.
  if (window.host && typeof window.host.pageScript === 'function') {
    window.host.pageScript().catch(() => {});
  }
})();
