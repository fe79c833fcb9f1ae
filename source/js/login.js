// The login view: the QR code the client shows, its time left, an expired code renewed (by itself up to
// three times in a row), and resizeFrom once the login is confirmed.

import { loadSavedDir } from './download.js';
import { errorText, hostCall, report } from './host.js';
import { closePreview } from './preview.js';
import { clearSelection } from './selection.js';
import { $, gridScroll } from './state.js';

const qrImg = $('qrcode');
const qrBox = $('qr-box');
const qrStatus = $('qrcodetxt');
const qrHint = $('qr-hint');
const qrTimerText = $('qr-timer');
const EXPIRED_PICTURE = 'img/qrcode_expired.png';
const UNMARSHAL_TEXT = 'refreshLoginStatus json unmarshal error:';
const QR_LIFETIME_KEY = 'vostrel.qrLifetime';
// A code's lifetime until one has been seen expiring: the login service's codes last five minutes.
const DEFAULT_QR_LIFETIME = 300 * 1000;
// Expired codes replaced without asking, in a row; then the user is asked to refresh.
const MAX_AUTO_RENEWS = 3;
let qrTimer = 0;
let qrShownAt = 0;       // when the code on show appeared (0: none, or its time is unknown)
let qrShownSrc = '';
let autoRenews = 0;
let renewTimer = 0;
let lastState = '';      // the client's state of the code when the page last looked
let qrLifetime = DEFAULT_QR_LIFETIME;  // in ms; as seen on the last code that expired, once one has
try {
  qrLifetime = Number(window.localStorage.getItem(QR_LIFETIME_KEY)) || DEFAULT_QR_LIFETIME;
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

let qrTick = 0;

function setQrTimeText(text) {
  if (qrTimerText.textContent !== text) qrTimerText.textContent = text;
}

/** The time left on the code on show, in whole seconds, changing as each second runs out. */
function showQrTime() {
  clearTimeout(qrTick);
  const state = qrStatus.getAttribute('data-state') || '';
  const live = qrShownAt && qrLifetime > 0 && !qrBox.classList.contains('expired') &&
    (state === '' || state === 'scanned' || state === 'retrying');
  if (!live) {
    setQrTimeText('');
    return;
  }
  const leftMs = qrLifetime - (Date.now() - qrShownAt);
  const left = Math.ceil(leftMs / 1000);
  setQrTimeText(left > 0 ? '二维码 ' + formatSeconds(left) + ' 后失效' : '二维码即将失效');
  // The next look just after the second on show has run out (a timer of its own, not one a second
  // that drifts against the code's time).
  if (left > 0) qrTick = setTimeout(showQrTime, leftMs - (left - 1) * 1000 + 20);
}

/** What the client's state of the code means for the user, beside the client's own text. */
function onQrState() {
  const state = qrStatus.getAttribute('data-state') || '';
  const text = qrStatus.textContent || '';
  const raw = text.startsWith(UNMARSHAL_TEXT);
  qrStatus.classList.toggle('raw', raw);
  qrStatus.title = raw ? text : '';
  qrBox.classList.toggle('offline', state === 'offline');
  // The client writes the text and the state apart, and the page clears the text of an expired code
  // itself: a code's expiry is the change into "expired", met once.
  const changed = state !== lastState;
  lastState = state;
  if (!changed) {
    showQrTime();
    return;
  }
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
  // Why the service could not be reached (no connection, name not found, certificate, proxy...), as the
  // client words it, while the code waits for another try.
  const reason = qrStatus.getAttribute('data-reason') || '';
  if (!hint && reason && (state === 'offline' || state === 'refused' || state === 'retrying')) hint = reason;
  qrHint.textContent = hint;
  showQrTime();
}
new MutationObserver(onQrState).observe(qrStatus, {
  attributes: true, attributeFilter: ['data-state', 'data-reason'], childList: true, characterData: true, subtree: true,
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
export function resizeFrom() {
  clearTimeout(qrTimer);
  clearTimeout(renewTimer);
  closePreview();
  clearSelection();
  gridScroll.scrollTop = 0;
  loadSavedDir();
  document.body.classList.add('signed-in');
}
