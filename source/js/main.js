/*
 * The script of the client's page: the module main.html loads, which loads the others, one concern each.
 *
 * The client calls five global functions of this page (getHtmlTemplate, initImageEvent, resizeFrom,
 * readyUpdate, alert), set on window here, and writes the contents of a fixed set of elements directly.
 * The page calls the client through window.host.NAME(...), each call returning a Promise (host.js).
 *
 * The modules: host.js (calls into the client), templates.js (the tiles' and the path bar's templates),
 * tiles.js (tiles and their names, the tooltip), pathbar.js, folder_view.js (the folder's tiles as records,
 * the few near the screen as elements), grid_focus.js, selection.js, navigation.js, preview.js,
 * download.js (starting a batch), download_strip.js, cache_state.js (the prefetch's indicator), login.js,
 * update_notice.js, dialog.js, input.js (the mouse and the keys), and state.js (what several of them
 * share).
 */
import './host.js';
import { getHtmlTemplate } from './templates.js';
import { hydrateAll, initImageEvent } from './folder_view.js';
import './cache_state.js';
import { alert } from './dialog.js';
import './input.js';
import { resizeFrom } from './login.js';
import { readyUpdate } from './update_notice.js';

window.getHtmlTemplate = getHtmlTemplate;
window.initImageEvent = initImageEvent;
window.resizeFrom = resizeFrom;
window.readyUpdate = readyUpdate;
window.alert = alert;

hydrateAll();

// Tell the client that the page's script has run: a page without it is a page that did not come up.
if (window.host && typeof window.host.pageScript === 'function') {
  window.host.pageScript().catch(() => {});
}
