// The preview of a file: a picture with zoom and panning, a video the engine can play, or a card with
// the file's icon, name, size and type; the previous and next file of the folder.

import { byteText } from './download_strip.js';
import { hostCall, report } from './host.js';
import {
  isValidTile, nextValidTile, revealTile, tileCount, tileField, viewGeneration,
} from './folder_view.js';
import { focusTile } from './grid_focus.js';
import { $, KEY_RE, preview } from './state.js';
import { hideTileTip, splitName } from './tiles.js';

const previewImg = $('preview-img');
const previewPan = $('preview-pan');
const stage = $('preview-stage');
let previewTile = -1;  // the tile of the folder on show whose file the preview shows
let previewView = -1;  // the view (viewGeneration) that tile belongs to
let pan = { x: 0, y: 0 };

const MIN_SCALE = 0.1;
const MAX_SCALE = 10;

/** The zoom in force: the client resets it through the same style (scale(1.000000)). */
export function currentScale() {
  const m = /scale\(\s*([-+0-9.eE]+)/.exec(previewImg.style.transform || '');
  const v = m ? parseFloat(m[1]) : 1;
  return Number.isFinite(v) && v > 0 ? v : 1;
}

export function setScale(s) {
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

export function setPan(x, y) {
  const limit = panLimits();
  x = Math.round(Math.max(-limit.x, Math.min(limit.x, x)));
  y = Math.round(Math.max(-limit.y, Math.min(limit.y, y)));
  pan = { x, y };
  previewPan.style.transform = x || y ? 'translate(' + x + 'px, ' + y + 'px)' : '';
}

/**
 * The scale the picture shows at, against its own pixels: the zoom times the share of them that the
 * fitted picture shows (a large picture fits the stage smaller than it is). The zoom alone until the
 * picture's size is known.
 */
export function shownScale() {
  const s = currentScale();
  const src = previewImg.getAttribute('src');
  if (!natural.width || natural.src !== src || !previewImg.offsetWidth) return s;
  return (previewImg.offsetWidth / natural.width) * s;
}

// The picture's own width, read from a copy that is not laid out: the engine gives a laid-out SVG
// picture's shown size as its natural one.
let natural = { src: '', width: 0 };
function measurePicture() {
  const src = previewImg.getAttribute('src') || '';
  if (!src || natural.src === src) return;
  const probe = new Image();
  probe.onload = () => {
    if (previewImg.getAttribute('src') !== src) return;
    natural = { src, width: probe.naturalWidth };
    showZoom();
  };
  probe.src = src;
}

function showZoom() {
  const s = currentScale();
  const text = Math.round(shownScale() * 100) + '%';
  const zoomText = $('zoom-text');
  if (zoomText.textContent !== text) zoomText.textContent = text;
  if (s <= 1 && (pan.x || pan.y)) setPan(0, 0);
  else if (pan.x || pan.y) setPan(pan.x, pan.y);  // a smaller picture may move less far
}
window.addEventListener('resize', () => {
  if (!preview.hidden && (pan.x || pan.y)) setPan(pan.x, pan.y);
});
new MutationObserver(showZoom).observe(previewImg, { attributes: true, attributeFilter: ['style', 'src'] });
// The fitted size changes with the picture that arrives and with the window.
new ResizeObserver(showZoom).observe(previewImg);

function isFileTile(i) {
  return isValidTile(i) && tileField(i, 'kind') === 'file';
}

/** The next file tile from `i` (not included) in direction `step` (1 or -1); -1 for none. */
function nextFileTile(i, step) {
  for (let j = nextValidTile(i, step); j >= 0; j = nextValidTile(j, step)) if (isFileTile(j)) return j;
  return -1;
}

/** The tile of the preview, while the view it came from is on show; -1 otherwise. */
function previewIndex() {
  return previewTile >= 0 && previewView === viewGeneration() ? previewTile : -1;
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
export let previewKind = 'picture';

function extOf(name) {
  return splitName(name)[1].slice(1).toLowerCase();
}

/** 'picture' (the preview picture with zoom), 'video' (the engine can play it) or 'file'. */
function kindOf(tile) {
  const ext = extOf(tileField(tile, 'name'));
  if (tileField(tile, 'type') === '1' || PICTURE_EXTS.includes(ext)) return 'picture';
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
  const name = tileField(tile, 'name');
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
    return facts && typeof facts === 'object' && String(facts.key) === tileField(tile, 'key') ? facts : null;
  } catch (err) {
    return null;
  }
}

function onPreviewFacts() {
  if (preview.hidden || previewIndex() < 0 || previewKind === 'picture') return;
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
  else if (VIDEO_TYPES[extOf(tileField(previewTile, 'name'))]) note = '此视频无法在这里播放，下载后用播放器打开。';
  showFileCard(previewTile, facts, note);
}
new MutationObserver(onPreviewFacts).observe(previewFacts, { attributes: true, attributeFilter: ['data-file'] });

previewVideo.addEventListener('error', () => {
  if (previewVideo.hidden || previewIndex() < 0 || !previewVideo.getAttribute('src')) return;
  previewVideo.hidden = true;
  showFileCard(previewTile, previewFactsOf(previewTile), '无法播放此视频，下载后用播放器打开。');
});

/** Opens the preview of file tile `tile` of the folder on show. */
export function openPreview(tile) {
  const key = tileField(tile, 'key');
  if (!KEY_RE.test(key)) return;
  hideTileTip();
  previewTile = tile;
  previewView = viewGeneration();
  previewKind = kindOf(tile);
  const opening = preview.hidden;
  preview.hidden = false;
  // The keys go to the preview (a dialog over the grid) from the moment it opens.
  if (opening || !preview.contains(document.activeElement)) preview.focus({ preventScroll: true });
  preview.classList.toggle('as-file', previewKind !== 'picture');
  preview.classList.toggle('waiting', previewKind === 'picture');
  stopVideo();
  previewFile.hidden = true;
  if (previewKind !== 'picture') showFileCard(tile, null, '');
  $('preview-error').hidden = true;
  $('preview-name').textContent = tileField(tile, 'name');
  previewImg.classList.remove('shown');
  previewImg.removeAttribute('src');
  setPan(0, 0);
  setScale(1);
  $('preview-prev').disabled = nextFileTile(tile, -1) < 0;
  $('preview-next').disabled = nextFileTile(tile, 1) < 0;
  hostCall('initView').catch((err) => report('initView', err));
  hostCall('getFileByKey', Number(key)).catch((err) => {
    preview.classList.remove('waiting');
    $('preview-error').hidden = false;
    report('getFileByKey', err);
  });
}

/** Shows the file at `index` of the folder's files (a negative index counts from the end). */
export function stepPreviewTo(index) {
  const step = index < 0 ? -1 : 1;
  let next = index < 0 ? tileCount() : -1;
  for (let left = index < 0 ? -index : index + 1; left > 0; left--) {
    next = nextFileTile(next, step);
    if (next < 0) return;
  }
  if (next >= 0 && next !== previewIndex()) {
    openPreview(next);
    revealTile(next);
  }
}

/** Shows the file `delta` (1 or -1) files on from the one on show. */
export function stepPreview(delta) {
  const from = previewIndex();
  const next = from >= 0 ? nextFileTile(from, delta < 0 ? -1 : 1) : -1;
  if (next >= 0) {
    openPreview(next);
    revealTile(next);
  }
}

export function closePreview() {
  if (preview.hidden) return;
  preview.hidden = true;
  stopVideo();
  previewImg.classList.remove('shown');
  previewImg.removeAttribute('src');
  if (previewIndex() >= 0) focusTile(previewIndex());
  previewTile = -1;
}

previewImg.addEventListener('load', () => {
  if (previewKind !== 'picture') return;
  preview.classList.remove('waiting');
  $('preview-error').hidden = true;
  previewImg.classList.add('shown');
  measurePicture();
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
