// The path bar the client writes: its entries' labels and the folder each leads to.

import { $, pathbox } from './state.js';

export function crumbs() {
  return Array.from(pathbox.querySelectorAll('.crumb'));
}

/**
 * The folder a path-bar entry leads to. The client writes a backslash before every double quote of
 * the path (an escape the page's HTML does not use), so one backslash before each quote is dropped.
 */
export function crumbPath(crumb) {
  return (crumb.dataset.path || '').replace(/\\"/g, '"');
}

export function hydrateCrumbs() {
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
