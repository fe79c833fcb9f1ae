// The prefetch's quiet indicator in the toolbar: the client's state of the background cache in words.

import { $ } from './state.js';

const cacheState = $('cache-state');
function showCacheState() {
  let c = null;
  try {
    c = JSON.parse(cacheState.getAttribute('data-cache') || 'null');
  } catch (err) {
    c = null;
  }
  if (!c || typeof c !== 'object') return;
  const count = c.cached + '/' + c.total;
  const words = {
    running: '缓存 ' + count,
    paused: '缓存 ' + count + '（下载时暂停）',
    // The client names why the last fetch failed when it knows (a certificate, a proxy...).
    offline: '缓存 ' + count + '（' + (typeof c.reason === 'string' && c.reason ? c.reason : '网络中断') + '，继续重试）',
    full: '缓存 ' + count + '（磁盘空间不足，已停止）',
    // No cache can be kept (a read-only home): the files still come for each download and preview.
    unavailable: '缓存不可用（' + (typeof c.reason === 'string' && c.reason ? c.reason : '缓存文件夹无法写入') + '）',
    done: '已全部缓存 ' + count,
  };
  cacheState.textContent = words[c.state] || '';
  cacheState.className = 'cache-state ' + (c.state || '');
}
new MutationObserver(showCacheState).observe(cacheState, { attributes: true, attributeFilter: ['data-cache'] });
