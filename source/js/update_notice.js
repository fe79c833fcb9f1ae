// The running version in the app bar, and the update notice: shown by readyUpdate when an update can be
// installed (naming the new version when the client wrote it into data-version), put away into the app
// bar's chip, and the installation started (doUpdate), asking first while a batch download runs.

import { showDialog } from './dialog.js';
import { errorText, hostCall, report } from './host.js';
import { $, downloadRunning } from './state.js';

const notice = $('update-notice');
const updateChip = $('update-chip');
const installBtn = $('update-install');
const versionBox = document.querySelector('.version');
const versionText = versionBox.querySelector('.user_name');

function runningVersion() {
  return (versionText.textContent || '').trim();
}

// "版本" alone, before the client has written its version, says nothing. The page shows the box once
// the text is there (a :has() rule on :empty is not looked at again when the client writes the text).
function showVersion() {
  versionBox.classList.toggle('known', runningVersion() !== '');
}
new MutationObserver(showVersion).observe(versionText, { childList: true, characterData: true, subtree: true });
showVersion();

/** The new version's words in the notice and the chip: from the client's data-version, else none. */
function showNewVersion() {
  const next = (notice.getAttribute('data-version') || '').trim();
  const now = runningVersion();
  let words = '';
  if (next && now && next !== now) words = '当前版本 ' + now + '，新版本 ' + next;
  else if (next) words = '新版本 ' + next;
  $('update-version').textContent = words;
  updateChip.textContent = next ? '有新版本 ' + next : '有新版本';
}
new MutationObserver(showNewVersion).observe(notice, { attributes: true, attributeFilter: ['data-version'] });

/** Called by the client when an update has been fetched and can be installed. */
export function readyUpdate() {
  showNewVersion();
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
