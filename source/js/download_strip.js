// The download strip: the running batch (the button, the poll of getDownStatus), the client's count
// mirrored as a progress bar, the batch's detail (files found current or kept, current file, bytes,
// speed, time left), and its buttons (cancel, reasons, log, folder).

import { showDialog } from './dialog.js';
import { hostCall, report } from './host.js';
import { updateSelectionUi } from './selection.js';
import { $, SAVE_DIR_KEY, downloadRunning, saveDir, setDownloadRunning } from './state.js';

export const downloadBtn = $('download');
export const downnum = $('downnum');
const downStatus = $('down-status');

let pollTimer = 0;

export const PREPARING = '正在准备下载…';

export function setRunning(on) {
  setDownloadRunning(on);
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
export function pollDownStatus() {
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

const downInfo = $('down-info');
const downDetail = $('down-detail');
const downReason = $('down-reason');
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

export function byteText(n) {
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
  // What the batch found already saved: current copies skipped, the user's changed files kept.
  const found = [];
  if (p && p.current > 0) found.push(p.current + ' 个已是最新');
  if (p && p.kept > 0) found.push(p.kept + ' 个本机改过的文件已保留，新版本另存在旁边');
  if (running) {
    const parts = found.slice();
    if (p.file) parts.push('当前：' + p.file);
    if (p.total > 0) parts.push(byteText(p.done) + ' / ' + byteText(p.total));
    if (p.speed > 0) parts.push(byteText(p.speed) + '/s');
    if (p.left >= 0 && p.speed > 0) parts.push('剩余约 ' + durationText(p.left));
    detail = parts.join(' · ');
  } else if (state === 'done' || state === 'cancelled') {
    detail = found.concat(['保存在 ' + p.folder]).join(' · ');
  }
  downDetail.textContent = detail;
  downDetail.title = detail;
  // Why most of the failed files were not saved, on a line of its own under the summary: seen
  // without a click, never cut short.
  const reason = (state === 'done' || state === 'cancelled') && p.failed > 0 && p.reason ? p.reason : '';
  downReason.textContent = reason;
  downReason.hidden = !reason;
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
export function forgetEndedBatch() {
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
