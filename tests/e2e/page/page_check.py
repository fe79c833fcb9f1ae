#!/usr/bin/python3
"""Drives source/main.html in WebKitGTK's MiniBrowser over WebDriver, with a stand-in for the client.

The page's script is a set of modules, which WebKit does not load from file: URLs. The window has the
client's own scheme for them; here the page's folder is served on loopback over HTTP, so that the page
loads its modules the same way: the entry module with its nonce, and the modules it imports.

The stand-in replaces window.host with functions that record their calls, and renders folders the way
the client does: it takes the page's templates, replaces the placeholders with raw values (the client
does not escape them) and writes the result into the page's elements.

Usage (needs an X display, e.g. under xvfb-run -a):
    /usr/bin/python3 page_check.py [--page PATH/main.html] [--shots DIR]
--shots saves screenshots of the login view, the folder view, the preview, the download and the notice.
Exit code 0 when every check passed.
"""

import argparse
import base64
import functools
import http.server
import json
import os
import sys
import shutil
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
from e2e_kit import KEY_CONTROL, KEY_ESCAPE, SCRIPT_FUNCTIONS, WebDriver, report_files, wait_until  # noqa: E402

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"

# The stand-in client. Files carry Path, FileName and sizes like the cloud service's list.
STUB = r"""
const files = arguments[0];
window.__calls = [];
window.__downStatus = 0;
window.__allCalls = [];
const rec = (name, args) => {
  window.__calls.push([name, Array.from(args)]);
  window.__allCalls.push([name, Array.from(args).map(String)]);
};
const state = { listPath: '', dirList: [] };

// The client escapes each value for HTML before it pastes it (&, <, >, " and ');
// window.__raw turns that off to show that even unescaped names run no script.
window.__raw = false;
const esc = (v) => String(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
  .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
function fill(tpl, pairs) {
  for (const [k, v] of pairs) tpl = tpl.split(k).join(window.__raw ? String(v) : esc(v));
  return tpl;
}

function render() {
  const fileTiles = [];
  state.dirList = [];
  files.forEach((f, k) => {
    let p = f.Path === './' ? '' : f.Path;
    if (state.listPath) {
      if (!p.startsWith(state.listPath)) return;
      p = p.slice(state.listPath.length);
    }
    if (p === '') { fileTiles.push([f, k]); return; }
    const name = p.split('/')[0];
    if (!state.dirList.includes(name)) state.dirList.push(name);
  });
  let html = '';
  state.dirList.forEach((name, key) => {
    html += fill(getHtmlTemplate('dir'), [['{{.key}}', key], ['{{.src}}', 'file://source/img/dir.png'], ['{{.name}}', name]]);
  });
  for (const [f, k] of fileTiles) {
    const kind = f.Height > 0 && f.Width > f.Height ? 'filew' : (f.Width > 0 && f.Height > f.Width ? 'fileh' : 'file');
    html += fill(getHtmlTemplate(kind), [['{{.key}}', k], ['{{.file_type}}', f.FileType], ['{{.file_id}}', 100 + k],
      ['{{.src}}', f.ThumbUrl], ['{{.name}}', f.FileName], ['{{.file_expire_time}}', f.Expire || '']]);
  }
  document.querySelector('#list_con').innerHTML = html;
  document.querySelector('#inf2').innerHTML = '当前目录共' + fileTiles.length + '个文件';
  let nav = '';
  if (state.listPath) {
    const t = getHtmlTemplate('nav');
    nav += fill(t, [['{{.nav}}', 'nav'], ['{{.path}}', ''], ['{{.dir}}', '/']]);
    const segs = state.listPath.replace(/\/+$/, '').split('/');
    segs.forEach((s, i) => {
      const last = i === segs.length - 1;
      const p = segs.slice(0, i + 1).map((x) => x + '/').join('').split('"').join('\\"');
      nav += fill(t, [['{{.nav}}', last ? '' : 'nav'], ['{{.path}}', last ? '' : p], ['{{.dir}}', s + '/']]);
    });
  }
  document.querySelector('#pathbox').innerHTML = nav;
  initImageEvent();
}
window.__render = render;

window.host = {
  initView() { rec('initView', arguments); document.querySelector('#preview-img').style.transform = 'scale(1.000000)'; return Promise.resolve(null); },
  request() { rec('request', arguments); return Promise.resolve(null); },
  hideElement(sel) { rec('hideElement', arguments); document.querySelector(sel).style.display = 'none'; return Promise.resolve(null); },
  showElement(sel) { rec('showElement', arguments); document.querySelector(sel).style.display = 'block'; return Promise.resolve(null); },
  gprintln() { rec('gprintln', arguments); return Promise.resolve(null); },
  loading() { rec('loading', arguments); return Promise.resolve(null); },
  imgLoadById() { rec('imgLoadById', arguments); return Promise.resolve(null); },
  getDownStatus() { rec('getDownStatus', arguments); return Promise.resolve(window.__downStatus); },
  logout() { rec('logout', arguments); return Promise.resolve(null); },
  loadPath(p) {
    rec('loadPath', arguments);
    state.listPath = p;
    window.__pendingRenders = (window.__pendingRenders || 0) + 1;
    setTimeout(() => { window.__pendingRenders -= 1; render(); }, 30);
    return Promise.resolve(null);
  },
  getDirPath(key) {
    rec('getDirPath', arguments);
    const n = Number(key);
    return Promise.resolve(n >= 0 && n < state.dirList.length ? state.listPath + state.dirList[n] + '/' : '');
  },
  getFileByKey(key) {
    rec('getFileByKey', arguments);
    const f = files[Number(key)];
    setTimeout(() => { document.getElementById('preview-img').src = f ? f.Big : ''; }, 30);
    return Promise.resolve(null);
  },
  doUpdate() { rec('doUpdate', arguments); return Promise.resolve(null); },
  fileDownload() { rec('fileDownload', arguments); window.__downStatus = 1; return Promise.resolve(null); },
  reloadLoginQrcode() { rec('reloadLoginQrcode', arguments); return Promise.resolve(null); },
  cancelDownload() { rec('cancelDownload', arguments); return Promise.resolve(null); },
  openSaveFolder() { rec('openSaveFolder', arguments); return Promise.resolve(null); },
  openLog() { rec('openLog', arguments); return Promise.resolve(null); },
  chooseFolder() { rec('chooseFolder', arguments); return Promise.resolve('/home/demo/图片'); },
};
"""

# Writes a view of `first` file tiles, then appends pieces of the given sizes, each in a task of its own.
WRITE_PIECES = r"""
const first = arguments[0], pieces = arguments[1];
let key = 0;
const tiles = (n) => {
  let html = '';
  for (let i = 0; i < n; i++, key++) {
    html += getHtmlTemplate('file').split('{{.key}}').join(String(key)).split('{{.file_type}}').join('1')
      .split('{{.file_id}}').join(String(100 + key)).split('{{.src}}').join('')
      .split('{{.name}}').join('piece-' + key + '.jpg').split('{{.file_expire_time}}').join('');
  }
  return html;
};
const list = document.getElementById('list_con');
list.innerHTML = tiles(first);
initImageEvent();
let at = 0;
const next = () => {
  if (at >= pieces.length) return;
  list.insertAdjacentHTML('beforeend', tiles(pieces[at++]));
  initImageEvent();
  setTimeout(next, 0);
};
setTimeout(next, 0);
"""
# The grid as the user sees it: the tiles in their keys' order, the columns of the first row, and any
# tile out of its place in whole rows (a hole left at a piece's seam). Only the tiles near the screen are
# elements: they are a run of the folder's tiles from a row's first one.
GRID_CHECK = r"""
const tiles = Array.from(document.querySelectorAll('#list_con .tile'));
const rects = tiles.map((t) => t.getBoundingClientRect());
let columns = 0;
while (columns < rects.length && Math.abs(rects[columns].top - rects[0].top) < 1) columns++;
const holes = [];
for (let i = columns; i < rects.length && holes.length < 5; i++) {
  const above = rects[i - columns];
  if (Math.abs(rects[i].left - above.left) > 1 || rects[i].top <= above.top) holes.push(i);
}
const first = tiles.length ? Number(tiles[0].dataset.key) : 0;
const order = tiles.every((t, i) => t.dataset.key === String(first + i)) &&
  tiles.every((t) => t.dataset.name === window.tileView.field(Number(t.dataset.key), 'name'));
return {order, columns, holes};
"""
CONTRACT = [
    (".user_name", None), ("#qrcode", "IMG"), ("#qrcodetxt", None), ("#login", None), ("#list", None),
    ("#list_con", None), ("#inf2", None), ("#pathbox", None), ("#loading", None), ("#loading-img", "IMG"),
    ("#preview-img", "IMG"), ("#download", None), ("#downnum", None),
]

PLACEHOLDERS = {
    "dir": ["{{.key}}", "{{.src}}", "{{.name}}"],
    "file": ["{{.key}}", "{{.file_type}}", "{{.file_id}}", "{{.src}}", "{{.name}}", "{{.file_expire_time}}"],
    "nav": ["{{.nav}}", "{{.path}}", "{{.dir}}"],
}
PLACEHOLDERS["filew"] = PLACEHOLDERS["file"]
PLACEHOLDERS["fileh"] = PLACEHOLDERS["file"]

HOSTILE = 'x" autofocus onfocus="window.pwned=1" y="'


def svg_picture(w, h, color, label):
    svg = (f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}">'
           f'<rect width="100%" height="100%" fill="{color}"/>'
           f'<circle cx="{w * 0.7}" cy="{h * 0.3}" r="{min(w, h) * 0.12}" fill="#fff" opacity=".7"/>'
           f'<path d="M0 {h} L{w * 0.35} {h * 0.5} L{w * 0.6} {h * 0.8} L{w * 0.75} {h * 0.65} L{w} {h} Z" '
           f'fill="#000" opacity=".18"/>'
           f'<text x="12" y="{h - 14}" font-size="{h // 10}" fill="#fff" font-family="sans-serif">{label}</text>'
           '</svg>')
    return "data:image/svg+xml;base64," + base64.b64encode(svg.encode()).decode()


def sample_files():
    colors = ["#6aa6f8", "#f4a261", "#2a9d8f", "#e76f51", "#8e7dbe", "#52b788", "#e9c46a"]
    out = []

    def add(path, name, w, h, ftype=1, expire="2025-12-31 23:59:59"):
        c = colors[len(out) % len(colors)]
        out.append({"Path": path, "FileName": name, "Width": w, "Height": h, "FileType": ftype,
                    "ThumbUrl": svg_picture(160, 160 * h // max(w, 1) if w else 160, c, name[:6]) if ftype == 1 else "",
                    "Big": svg_picture(w or 400, h or 300, c, name), "Expire": expire})

    add("旅行/", "海边日落.jpg", 1600, 1000)
    add("旅行/山景/", "雪山.jpg", 900, 1400)
    add("家庭 & 朋友's/", "合影.jpg", 1200, 800)
    add(HOSTILE + "/", "a.jpg", 800, 600)
    add("./", "证件照.jpg", 600, 800)
    add("./", "风景-全景-超长文件名-2021-06-09-拍摄于黄山之巅.jpg", 2400, 800)
    add("./", "<img src=q onerror=window.pwned=2>.png", 500, 500)
    add("./", "说明文档.pdf", 0, 0, ftype=2)
    add("./", "猫咪.jpg", 1000, 1000)
    add("./", "生日蛋糕.jpg", 800, 1200)
    add("./", HOSTILE + ".jpg", 640, 480)
    return out


class Checker:
    def __init__(self, driver, shots):
        self.d = driver
        self.shots = shots
        self.failures = []

    def js(self, script, *args):
        return self.d.script(script, *args)

    def check(self, cond, what):
        if cond:
            print("ok   " + what)
        else:
            print("FAIL " + what)
            self.failures.append(what)

    def shot(self, name):
        if self.shots:
            time.sleep(0.4)  # let the engine paint the latest changes
            self.d.screenshot(os.path.join(self.shots, name + ".png"))

    def wait(self, script, what, timeout=5.0):
        if wait_until(lambda: self.js("return !!(" + script + ")"), timeout, step=0.05):
            return True
        self.check(False, "timed out waiting: " + what)
        return False

    def calls(self, name=None):
        calls = self.js("return window.__calls || []")
        return [c for c in calls if name is None or c[0] == name]

    def clear_calls(self):
        self.js("window.__calls = []")

    def click(self, css):
        self.d.click_css(css)

    def click_crumb(self, index):
        self.d.click(self.d.find_all("#pathbox .crumb")[index])


def run(c, files):
    d = c.d
    # --- Contract elements and page functions.
    for sel, tag in CONTRACT:
        found = c.js("const e = document.querySelector(arguments[0]); return e ? e.tagName : null", sel)
        c.check(found is not None and (tag is None or found == tag), f"element {sel} present" + (f" as {tag}" if tag else ""))
    c.check(c.js("return document.querySelectorAll('.user_name').length") >= 1, ".user_name present")
    for fn in ["getHtmlTemplate", "initImageEvent", "resizeFrom", "readyUpdate", "alert"]:
        c.check(c.js(f"return typeof window.{fn}") == "function", f"page function {fn}")
    for kind, marks in PLACEHOLDERS.items():
        tpl = c.js("return getHtmlTemplate(arguments[0])", kind)
        missing = [m for m in marks if m not in tpl]
        c.check(not missing, f"template {kind} holds its placeholders {missing or ''}")
    c.check(c.js("return getHtmlTemplate('bogus')") == "", "unknown template kind gives an empty text")
    c.check(c.js("return document.getElementById('select-all').disabled") is True, "page script ran to its end")
    c.check(c.js("return getComputedStyle(document.querySelector('#list')).display") == "none", "#list hidden at start")
    c.check(c.js("return getComputedStyle(document.querySelector('#loading')).display") == "none", "#loading hidden at start")
    c.check(c.js("return getComputedStyle(document.querySelector('#downnum')).display") == "none", "#downnum hidden at start")

    c.js(STUB, files)
    offered = set(c.js("return Object.keys(window.host)"))
    missing = [name for name in SCRIPT_FUNCTIONS if name not in offered]
    c.check(not missing, f"the stand-in client offers every script function {missing or ''}")

    # --- Login view as the client leaves it: version, QR code, status; then an expired code.
    c.js("document.querySelector('.user_name').innerHTML = '0.0.1'")
    c.js("document.getElementById('qrcode').src = arguments[0]", svg_picture(200, 200, "#222", "QR"))
    c.js("document.querySelector('#qrcodetxt').innerHTML = '扫码成功，请在手机端点击登录'")
    c.wait("!document.getElementById('qr-box').classList.contains('waiting')", "QR code shown")
    c.shot("1-login")
    c.js("document.getElementById('qrcode').src = 'img/qrcode_expired.png'")
    c.js("document.querySelector('#qrcodetxt').innerHTML = '二维码已过期'")
    c.wait("document.getElementById('qr-box').classList.contains('expired')", "expired picture marks the box")
    c.shot("1b-login-expired")
    c.clear_calls()
    c.click("#qr-box")
    c.wait("window.__calls.some(x => x[0] === 'reloadLoginQrcode')", "click on expired picture asks a new code")
    c.check(c.js("return document.querySelector('#qrcodetxt').textContent") == "", "status cleared on reload")
    c.js("document.getElementById('qrcode').src = arguments[0]", svg_picture(200, 200, "#333", "QR2"))
    c.wait("!document.getElementById('qr-box').classList.contains('waiting')", "new code shown")
    c.clear_calls()
    c.click("#qr-refresh")
    c.wait("window.__calls.some(x => x[0] === 'reloadLoginQrcode')", "refresh button asks a new code")

    # --- Login confirmed: resizeFrom, views switched, root rendered.
    c.js("resizeFrom(); document.querySelector('#login').style.display = 'none';"
         "document.querySelector('#list').style.display = 'block'; window.__render();")
    c.wait("document.querySelectorAll('#list_con .tile').length > 0", "root rendered")
    tiles = c.js("return Array.from(document.querySelectorAll('#list_con .tile')).map(t => "
                 "[t.dataset.kind, t.querySelector('.tile-name').textContent])")
    names = [n for _, n in tiles]
    c.check("家庭 & 朋友's" in names, "names with & and ' show as written")
    c.check("<img src=q onerror=window.pwned=2>.png" in names, "markup in a name shows as text")
    c.check(c.js("return document.querySelector('#pathbox').children.length") == 0, "path bar empty at root")
    c.check(c.js("return document.querySelector('#download-label').textContent") == "下载全部", "download label at root")
    time.sleep(0.5)
    c.shot("2-list")

    c.check(HOSTILE + ".jpg" in names, "a name with double quotes shows as written")

    # Even pasted without escaping, a hostile name must never run script, whether focused or hovered.
    c.js("window.__raw = true; window.__render()")
    for t in d.find_all("#list_con .tile")[:4]:
        d.hover(t)
    c.js("document.querySelectorAll('#list_con .tile').forEach(t => t.focus())")
    time.sleep(0.3)
    c.check(c.js("return window.pwned === undefined"), "unescaped names from the service run no script")
    c.js("window.__raw = false; window.__render()")

    # --- Open folder 旅行 (dir key 0) by click: getDirPath then loadPath.
    c.clear_calls()
    c.click("#list_con .tile-dir[data-key='0']")
    c.wait("window.__calls.some(x => x[0] === 'loadPath')", "folder click loads the folder")
    c.check(c.calls("getDirPath") == [["getDirPath", [0]]], "getDirPath asked with the folder key")
    c.check(c.calls("loadPath") == [["loadPath", ["旅行/"]]], "loadPath with the folder path")
    c.wait("document.querySelectorAll('#pathbox .crumb').length === 2", "path bar for 旅行/")
    c.clear_calls()
    c.click("#list_con .tile-dir[data-key='0']")
    c.wait("document.querySelectorAll('#pathbox .crumb').length === 3", "path bar for 旅行/山景/")
    crumbs = c.js("return Array.from(document.querySelectorAll('#pathbox .crumb')).map(e => [e.textContent, e.classList.contains('nav')])")
    c.check(crumbs == [["全部文件", True], ["旅行", True], ["山景", False]], f"crumbs {crumbs}")
    c.shot("3-subfolder")
    c.clear_calls()
    c.click_crumb(1)
    c.wait("window.__calls.some(x => x[0] === 'loadPath')", "crumb click")
    c.check(c.calls("loadPath") == [["loadPath", ["旅行/"]]], "middle crumb leads to 旅行/")
    c.wait("document.querySelectorAll('#pathbox .crumb').length === 2", "back in 旅行/")
    c.clear_calls()
    c.click_crumb(0)
    c.wait("window.__calls.some(x => x[0] === 'loadPath')", "root crumb click")
    c.check(c.calls("loadPath") == [["loadPath", [""]]], "root crumb leads to the root")
    c.wait("document.querySelectorAll('#pathbox .crumb').length === 0", "back at root")

    # A folder whose name holds a double quote: the crumb's path drops the client's backslash escape.
    c.js("window.__calls = []; window.host.loadPath('say \"hi\"/deep/')")
    c.wait("document.querySelectorAll('#pathbox .crumb').length === 3", "quoted folder path bar")
    c.clear_calls()
    c.click_crumb(1)
    c.wait("window.__calls.some(x => x[0] === 'loadPath')", "quoted crumb click")
    c.check(c.calls("loadPath") == [["loadPath", ['say "hi"/']]], "crumb path keeps the double quotes")
    c.js("window.host.loadPath('')")
    c.wait("document.querySelectorAll('#pathbox .crumb').length === 0 && document.querySelectorAll('#list_con .tile').length > 5", "root again")

    # --- A large folder arrives as a view and pieces appended to it, as the client sends it: the tiles
    # keep their order and fill whole rows across the pieces' seams, at any width of the window.
    # No rendering of the stand-in may still be due: it would write its own view over the pieces.
    c.wait("!window.__pendingRenders", "the stand-in's renderings done", timeout=30)
    c.js(WRITE_PIECES, 60, [1, 37, 101, 5, 240, 300, 17])
    c.wait("window.tileView.count() === 761", "pieces written", timeout=60)
    grid = c.js(GRID_CHECK)
    if not grid["order"]:
        print("tiles now:", c.js("return Array.from(document.querySelectorAll('#list_con .tile'),"
                                 " (t) => t.dataset.key).join(',');")[:2000])
    c.check(grid["order"] and grid["columns"] > 1 and not grid["holes"], f"pieces in whole rows, in order {grid}")
    c.js("const g = document.getElementById('grid-scroll'); g.scrollTop = window.tileView.top(700);")
    c.wait("document.querySelector('#list_con .tile[data-key=\"700\"]')", "tile 700 scrolled to")
    c.js("document.querySelector('#list_con .tile[data-key=\"700\"]').focus();")
    c.d.set_window_size(1200, 500)
    c.wait("(() => {" + GRID_CHECK + "})().columns > " + str(grid["columns"]), "window widened", timeout=30)
    wide = c.js(GRID_CHECK)
    c.check(wide["order"] and wide["columns"] > grid["columns"] and not wide["holes"],
            f"a wider window lays the same tiles in more columns, in whole rows {wide}")
    c.check(c.js("return document.activeElement.dataset.key === '700';"),
            "the focused tile keeps the focus when the rows are laid out anew")
    c.d.set_window_size(800, 500)
    c.js("document.getElementById('list_con').innerHTML = '';")
    c.wait("document.getElementById('list_con').classList.contains('empty')", "an empty view says so")
    c.js("window.host.loadPath('')")
    c.wait("document.querySelectorAll('#list_con .tile').length > 5 &&"
           " !document.getElementById('list_con').classList.contains('empty')", "root again after the pieces",
           timeout=30)

    # --- A file list that cannot be loaded: the page tries again by itself after 5, 10, 20, 40 and then
    # every 60 seconds, from 5 again once the list has loaded or after a retry by hand. The page's clock
    # is held still, so the countdown shows each whole wait; moving it on lets the wait run out.
    c.click("#pathbox")  # the page's own way to the root, so that the root is the folder it shows
    c.wait("!window.__pendingRenders && document.querySelectorAll('#list_con .tile').length > 5", "root by the path bar")
    c.js("window.__realNow = Date.now; window.__now = Date.now(); Date.now = () => window.__now;")
    def fail_list():
        c.js("document.getElementById('list-error-next').textContent = '';"
             "document.getElementById('list-error-text').textContent = '文件列表加载失败：无法连接到服务'")
    def next_wait():
        c.wait("/^\\d+ 秒后自动重试$/.test(document.getElementById('list-error-next').textContent)",
               "the list's next retry shown")
        return int(c.js("return document.getElementById('list-error-next').textContent").split(" ")[0])
    waits = []
    for _ in range(7):
        fail_list()
        waits.append(next_wait())
    c.check(waits == [5, 10, 20, 40, 60, 60, 60], f"the list's retries wait 5, 10, 20, 40, then 60 s {waits}")
    c.clear_calls()
    c.js("window.__now += 59 * 1000")
    # The countdown ticks every second: once it shows the last second, a tick has seen the wait not over.
    c.wait("document.getElementById('list-error-next').textContent === '1 秒后自动重试'", "the countdown at 1 s")
    c.check(c.calls("loadPath") == [], "no retry before its wait has run out")
    c.js("window.__now += 1000")
    c.wait("window.__calls.some(x => x[0] === 'loadPath')", "the retry comes once its wait has run out")
    c.check(c.calls("loadPath") == [["loadPath", [""]]], f"the retry loads the folder on show {c.calls('loadPath')}")
    c.js("document.getElementById('list-error-text').textContent = ''")
    fail_list()
    c.check(next_wait() == 5, "a list that loaded starts the waits from 5 s again")
    fail_list()
    c.check(next_wait() == 10, "a second failure in a row waits 10 s")
    c.clear_calls()
    c.click("#list-retry")
    c.wait("window.__calls.some(x => x[0] === 'loadPath')", "a retry by hand loads the folder")
    fail_list()
    c.check(next_wait() == 5, "a retry by hand starts the waits from 5 s again")
    c.js("Date.now = window.__realNow; document.getElementById('list-error-text').textContent = ''")
    c.wait("!document.querySelector('.list-layout').classList.contains('list-failed') && !window.__pendingRenders",
           "the list shown again")

    # --- Selection and download choice.
    c.clear_calls()
    c.click("#list_con .tile-dir[data-key='1'] .tile-check")
    d.click_with(KEY_CONTROL, d.find("#list_con .tile-file[data-key='4']"))
    c.check(c.js("return document.querySelectorAll('#list_con .tile.selected').length") == 2, "check mark and ctrl-click select")
    c.check(c.calls("getFileByKey") == [], "ctrl-click does not open the preview")
    c.check(c.js("return document.getElementById('select-all').indeterminate"), "select-all shows a partial choice")
    c.js("document.getElementById('save-dir').value = ''")
    c.click("#choose-dir")
    c.wait("document.getElementById('save-dir').value === '/home/demo/图片'", "chosen folder lands in the field")
    c.js("document.getElementById('save-dir').value = '/tmp/a+b c%d'")
    c.click("#download")
    c.wait("window.__calls.some(x => x[0] === 'fileDownload')", "download starts")
    args = c.calls("fileDownload")[0][1]
    c.check(args[0] == "%2Ftmp%2Fa%2Bb%20c%25d", f"target folder sent encoded ({args[0]})")
    c.check(json.loads(args[1]) == {"dir": ["1"], "file": ["4"]}, f"choice JSON {args[1]}")
    c.check(c.js("return document.getElementById('download').disabled"), "download button busy while a batch runs")
    c.js("document.getElementById('downnum').style.display = 'block';"
         "document.getElementById('downnum').innerHTML = '正在下载：3/8'")
    time.sleep(0.4)
    c.shot("4-download")
    c.js("window.__downStatus = 0; document.getElementById('downnum').innerHTML ="
         "'全部下载完成，下载成功：7个文件;失败：1个；详情查下日志'")
    c.wait("!document.getElementById('download').disabled", "download button free after the batch")
    c.shot("4b-download-done")

    # Nothing chosen: empty lists, the whole folder.
    c.js("document.getElementById('select-all').click(); document.getElementById('select-all').click()")
    c.check(c.js("return document.querySelectorAll('#list_con .tile.selected').length") == 0, "select-all twice clears")
    c.clear_calls()
    c.click("#download")
    c.wait("window.__calls.some(x => x[0] === 'fileDownload')", "second download")
    c.check(json.loads(c.calls("fileDownload")[0][1][1]) == {"dir": [], "file": []}, "empty choice for the whole folder")
    c.js("window.__downStatus = 0")
    c.wait("!document.getElementById('download').disabled", "second batch ends")
    # A relative target is refused with a message, not sent.
    c.js("document.getElementById('save-dir').value = 'Pictures'")
    c.clear_calls()
    c.click("#download")
    c.wait("!document.getElementById('dialog').hidden", "relative folder refused")
    c.check(c.calls("fileDownload") == [], "relative folder not sent")
    c.click("#dialog-ok")

    # --- Preview and zoom.
    c.clear_calls()
    c.click("#list_con .tile-file[data-key='5']")
    c.wait("window.__calls.some(x => x[0] === 'getFileByKey')", "file click previews")
    c.check(c.calls("getFileByKey") == [["getFileByKey", [5]]], "getFileByKey with the file key")
    c.check(len(c.calls("initView")) == 1, "initView resets the zoom")
    c.wait("document.getElementById('preview-img').classList.contains('shown')", "preview picture shown")
    stage = d.find("#preview-stage")
    c.js("arguments[0].dispatchEvent(new WheelEvent('wheel', {deltaY: -100, bubbles: true, cancelable: true}))", stage)
    zoom = c.js("return document.getElementById('preview-img').style.transform")
    # The engine may serialise the six decimals the page writes in short form.
    c.check(zoom in ("scale(1.150000)", "scale(1.15)"), f"wheel zooms in ({zoom})")
    c.click("#zoom-in")
    # The zoom text tells the scale against the picture's own pixels: the fitted share times the zoom.
    fitted = c.js("return document.getElementById('preview-img').offsetWidth") / files[5]["Width"]
    zoom_text = "return document.getElementById('zoom-text').textContent"
    c.wait(f"({zoom_text.replace('return ', '')}) === '{round(fitted * 1.15 * 1.25 * 100)}%'",
           f"zoom text follows ({c.js(zoom_text)}, fitted at {fitted:.3f})")
    time.sleep(0.3)
    c.shot("5-preview")
    c.js("window.host.initView()")
    c.check(c.js(zoom_text) == f"{round(fitted * 100)}%" and fitted < 0.5,
            f"initView reset shows the fitted picture's scale ({c.js(zoom_text)})")
    c.clear_calls()
    c.click("#preview-next")
    c.wait("window.__calls.some(x => x[0] === 'getFileByKey')", "next picture")
    c.check(c.calls("getFileByKey")[0][1] == [6], "next goes to the following file tile")
    d.send_keys(d.find("body"), KEY_ESCAPE)
    c.wait("document.getElementById('preview').hidden", "Esc closes the preview")

    # --- Update notice and the page's alert.
    c.js("readyUpdate()")
    c.check(c.js("return !document.getElementById('update-notice').hidden"), "update notice shown")
    time.sleep(0.4)
    c.shot("6-update")
    c.clear_calls()
    c.click("#update-install")
    c.wait("window.__calls.some(x => x[0] === 'doUpdate')", "install calls doUpdate")
    # While a batch download runs, installing (which ends the client) asks first.
    c.wait("!document.getElementById('update-install').disabled", "install button usable again")
    c.js("window.__downStatus = 1")
    for answer, installs in (("#dialog-cancel", False), ("#dialog-ok", True)):
        c.clear_calls()
        c.click("#update-install")
        c.wait("!document.getElementById('dialog').hidden", "install asks while a download runs")
        c.check("下载" in c.js("return document.getElementById('dialog-text').textContent"), "asks about the download")
        c.click(answer)
        time.sleep(0.3)
        c.check(bool(c.calls("doUpdate")) == installs, f"{answer} {'installs' if installs else 'keeps the client'}")
    c.js("window.__downStatus = 0")
    c.js("alert('启动升级失败，请结结束程序后重新运行。exec: not found'); window.__afterAlert = 1")
    c.check(c.js("return window.__afterAlert === 1 && !document.getElementById('dialog').hidden"), "alert does not block")
    c.check("启动升级失败" in c.js("return document.getElementById('dialog-text').textContent"), "alert shows the message")
    time.sleep(0.3)
    c.shot("7-alert")
    c.click("#dialog-ok")
    c.check(c.js("return document.getElementById('dialog').hidden"), "alert closes")

    # Busy indicator as the client shows it.
    c.js("document.querySelector('#loading').style.display = 'block'")
    c.shot("8-loading")
    c.js("document.querySelector('#loading').style.display = 'none'")
    c.check(c.js("return window.pwned === undefined"), "still no script from names")
    errors = [x for x in c.js("return window.__allCalls") if x[0] == "gprintln"]
    c.check(not errors, f"the page reported no script errors {errors}")


class QuietFileHandler(http.server.SimpleHTTPRequestHandler):
    """Serves the page's folder without a line per request."""

    def log_message(self, *args):
        pass


def serve_folder(folder):
    """An HTTP server of `folder` on a free loopback port, answering from a thread of its own."""
    handler = functools.partial(QuietFileHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--page", default=os.path.join(here, "..", "..", "..", "source", "main.html"))
    ap.add_argument("--shots")
    opts = ap.parse_args()
    if opts.shots:
        os.makedirs(opts.shots, exist_ok=True)
    log_dir = tempfile.mkdtemp(prefix="vostrel-page-check-")
    log_path = os.path.join(log_dir, "webdriver.log")
    page = os.path.abspath(opts.page)
    server = serve_folder(os.path.dirname(page))
    driver = WebDriver(MINIBROWSER, log_path, args=["--automation"])
    c = Checker(driver, opts.shots)
    try:
        driver.set_window_size(800, 500)
        driver.get("http://127.0.0.1:%d/%s" % (server.server_port, os.path.basename(page)))
        run(c, sample_files())
    except Exception:
        traceback.print_exc()
        c.failures.append("exception")
    finally:
        driver.quit()
        server.shutdown()
        server.server_close()
        if c.failures:
            report_files([log_path])
        shutil.rmtree(log_dir, ignore_errors=True)
    if c.failures:
        print(f"{len(c.failures)} check(s) failed")
        return 1
    print("all page checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
