// Starting a batch download: the save folder (typed, chosen, remembered), its checks, and fileDownload
// with the folder and the choice of tiles.

import { showDialog } from './dialog.js';
import { PREPARING, downloadBtn, downnum, pollDownStatus, setRunning } from './download_strip.js';
import { errorText, hostCall, hostReady, report } from './host.js';
import { validTileCount } from './folder_view.js';
import { selectionChoice } from './selection.js';
import { $, SAVE_DIR_KEY, downloadRunning, saveDir } from './state.js';

export function loadSavedDir() {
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
  if (validTileCount() === 0) {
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
