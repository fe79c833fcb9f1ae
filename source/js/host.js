// Calls into the client: window.host.NAME(...) once the client has registered its functions, and the
// page's own problems written to the client's console output.

/** Resolves with window.host once the client has registered its functions. */
export function hostReady() {
  const h = window.host;
  if (h && h.ready && typeof h.ready.then === 'function') {
    return h.ready.then(() => window.host);
  }
  return Promise.resolve(h);
}

/** Calls a client function by name; rejects when the client does not offer it. */
export function hostCall(name, ...args) {
  return hostReady().then((h) => {
    if (!h || typeof h[name] !== 'function') {
      throw new Error('客户端功能不可用：' + name);
    }
    return h[name](...args);
  });
}

export function errorText(err) {
  if (err && typeof err === 'object' && 'message' in err) return String(err.message);
  return String(err);
}

/** Writes a page-side problem to the client's console output (and the web inspector). */
export function report(what, err) {
  const text = err === undefined ? String(what) : what + ': ' + errorText(err);
  if (window.console) console.warn('[page] ' + text);
  hostCall('gprintln', '[page] ' + text).catch(() => {});
}

window.addEventListener('error', (e) => report('脚本错误', e.message + ' @' + e.lineno));
window.addEventListener('unhandledrejection', (e) => report('未处理的异步错误', e.reason));
