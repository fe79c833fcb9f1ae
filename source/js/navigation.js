// Folder navigation: a folder tile, the path bar and the up button lead to a folder (loadPath), and a
// file list that could not be loaded shows the reason, a retry button, and retries by itself.

import { showDialog } from './dialog.js';
import { forgetEndedBatch } from './download_strip.js';
import { tileField } from './folder_view.js';
import { errorText, hostCall, report } from './host.js';
import { crumbPath, crumbs } from './pathbar.js';
import { $, KEY_RE, listCon, pathbox } from './state.js';

let navigating = false;
let navTimer = 0;

function beginNavigation() {
  navigating = true;
  listCon.classList.add('busy');
  // A rendering that never reports back must not lock the view.
  clearTimeout(navTimer);
  navTimer = setTimeout(endNavigation, 8000);
}

export function endNavigation() {
  navigating = false;
  clearTimeout(navTimer);
  listCon.classList.remove('busy');
}

export let currentPath = '';  // the folder asked for last

export function goTo(path) {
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

/** Opens folder tile `i` of the view on show. */
export function openFolder(i) {
  const key = tileField(i, 'key');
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

export function goUp() {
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
