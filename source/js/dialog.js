// The page's own message dialog: messages and questions without blocking the page, one after the other;
// the page's alert (which the client calls) shows its message here.

import { $ } from './state.js';

export const dialog = $('dialog');
const dialogOk = $('dialog-ok');
export const dialogCancel = $('dialog-cancel');
const dialogQueue = [];
let dialogCurrent = null;
let focusBeforeDialog = null;

/**
 * Shows a message without blocking the page. With options.cancel it asks a question; the Promise
 * resolves to true for OK, false for cancel. Messages arriving meanwhile wait their turn.
 */
export function showDialog(message, options) {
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

export function closeDialog(answer) {
  if (!dialogCurrent) return;
  dialogCurrent.resolve(answer);
  nextDialog();
}

dialogOk.addEventListener('click', () => closeDialog(true));
dialogCancel.addEventListener('click', () => closeDialog(false));

/** The page's own alert: called by the client with a message; returns at once. */
export function alert(message) {
  showDialog(message);
}
