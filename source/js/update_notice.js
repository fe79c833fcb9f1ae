// The update notice: shown by readyUpdate when an update can be installed, put away into the app bar's
// chip, and the installation started (doUpdate), asking first while a batch download runs.

import { showDialog } from './dialog.js';
import { errorText, hostCall, report } from './host.js';
import { $, downloadRunning } from './state.js';

const notice = $('update-notice');
const updateChip = $('update-chip');
const installBtn = $('update-install');

/** Called by the client when an update has been fetched and can be installed. */
export function readyUpdate() {
  updateChip.hidden = true;
  notice.hidden = false;
}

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
