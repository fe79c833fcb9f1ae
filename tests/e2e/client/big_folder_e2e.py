"""End-to-end tests of folders far larger than the window: the real client under Xvfb, driven over
WebDriver. A folder of 20,000 pictures from the real cloud stand-in shows its first tiles while the rest
arrives in pieces, reaches its last tile, previews a tile far down and saves every file in one batch; a
folder asked for while the pieces still arrive wins. A folder of 35,000 files with 4 KB names (served by a
loopback stand-in of the file list: no file system holds such names) shows all its tiles: see
long_names_e2e.py.

Run: xvfb-run -a /usr/bin/python3 big_folder_e2e.py --bin-dir build/bin --fixture <fixture dir> --version 0.0.1
"""

import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import e2e_kit  # noqa: E402
from e2e_kit import LoginClient, png_bytes, write_copies  # noqa: E402

BIG = 20000

# The tile count, the count text and the name of the last tile once at least `arguments[0]` tiles are
# there, else null. Only the tiles near the screen are elements: the page tells the folder's tiles.
TILES = """
const view = window.tileView;
const count = view.count();
if (count < arguments[0]) return null;
return [count, document.getElementById('inf2').textContent, view.field(count - 1, 'name')];
"""

# Scrolls the grid to the tile named arguments[0] (arguments[1]: 'center' or 'end' of the screen) and
# returns its thumbnail once it is an element; null for no such tile.
SCROLL_TO = """
const view = window.tileView;
let at = -1;
for (let i = 0; i < view.count() && at < 0; i++) if (view.field(i, 'name') === arguments[0]) at = i;
if (at < 0) return null;
const g = document.getElementById('grid-scroll');
g.scrollTop = arguments[1] === 'end' ? g.scrollHeight : view.top(at) - g.clientHeight / 2;
g.dispatchEvent(new Event('scroll'));
for (const t of document.getElementById('list_con').getElementsByClassName('tile'))
  if (t.dataset.name === arguments[0]) return t.querySelector('.tile-thumb');
return null;
"""

# Asks for folder arguments[0]; as soon as its first piece of tiles is on the page, asks for arguments[1]
# and reports how many tiles the first folder had then.
LOAD_DURING_PIECES = """
const list = document.getElementById('list_con');
const observer = new MutationObserver(() => {
  if (document.getElementById('inf2').textContent !== arguments[2]) return;
  observer.disconnect();
  const shown = window.tileView.count();
  window.host.loadPath(arguments[1]).then(() => done(shown), (e) => done(String(e)));
});
observer.observe(list, {childList: true});
window.host.loadPath(arguments[0]);
"""


class BigFolderTest(LoginClient):
    """An account with a folder of BIG pictures and a folder of one."""

    @classmethod
    def make_account(cls, root):
        write_copies(os.path.join(root, "big"), "p%05d.png", BIG, png_bytes(6, 4))
        os.makedirs(os.path.join(root, "small"))
        with open(os.path.join(root, "small", "one.png"), "wb") as out:
            out.write(png_bytes(5, 4))
        return {}

    def tiles_at_least(self, count, timeout):
        return self.patient(TILES, count, timeout=timeout)

    def click_when_shown(self, element):
        """Clicks `element` once the window has drawn it (a busy machine may lag a frame or more behind)."""
        deadline = time.time() + 30
        while True:
            try:
                return self.click(element)
            except AssertionError as error:
                if "not interactable" not in str(error) or time.time() > deadline:
                    raise
            time.sleep(0.5)

    def enter(self, name):
        """Clicks the folder tile `name` and waits for its view (patiently: 20,000 tiles load a busy machine)."""
        thumb = self.js("""
            for (const t of document.getElementById('list_con').getElementsByClassName('tile'))
              if (t.dataset.name === arguments[0]) return t.querySelector('.tile-thumb');
            return null;""", name)
        self.assertIsNotNone(thumb, "no tile named %r" % name)
        self.click_when_shown(thumb)
        self.patient("const c = document.querySelectorAll('#pathbox .crumb');"
                     " return c.length > 0 && c[c.length - 1].textContent === arguments[0];", name, timeout=120)

    def test_1_first_tiles_at_once_then_the_last_one_by_scrolling(self):
        self.confirm_login(timeout=60)
        self.patient("return getComputedStyle(document.getElementById('list')).display !== 'none' &&"
                     " document.getElementById('list_con').getElementsByClassName('tile').length === 2;",
                     timeout=120)
        self.enter("big")
        count = "当前目录共%d个文件" % BIG
        shown, text, _ = self.tiles_at_least(1, timeout=30)
        self.assertEqual(text, count)
        self.assertLess(shown, BIG + 1)
        self.assertEqual(self.tiles_at_least(BIG, timeout=900), [BIG, count, "p%05d.png" % (BIG - 1)])
        # Scrolled to the end, the last file's tile is on screen with its name.
        self.last_tile_shown("p%05d.png" % (BIG - 1), timeout=60)

    def test_2_a_click_on_a_tile_far_down_opens_its_preview(self):
        name = "p%05d.png" % (BIG - 7)
        thumb = self.js(SCROLL_TO, name, "center")
        self.assertIsNotNone(thumb)
        self.click_when_shown(thumb)
        self.patient("return !document.getElementById('preview').hidden &&"
                     " document.getElementById('preview-name').textContent === arguments[0] &&"
                     " (document.getElementById('preview-img').getAttribute('src') || '') !== '';", name, timeout=60)
        self.click_css("#preview-close")
        self.wait("return document.getElementById('preview').hidden;")

    def test_3_a_batch_of_the_whole_folder_saves_every_file(self):
        target = os.path.join(self.tmp, "saved")
        self.js("const f = document.getElementById('save-dir'); f.value = arguments[0];", target)
        self.click_css("#download")
        self.patient("return document.getElementById('downnum').textContent.startsWith('全部下载完成');",
                     timeout=1200)
        self.assertEqual(self.text("#downnum"), "全部下载完成，下载成功：%d个文件;" % BIG)
        saved = set()
        for folder, _, names in os.walk(target):
            saved.update(os.path.relpath(os.path.join(folder, n), target) for n in names)
        # The folder mixes uploads, so each saved name starts with its upload's id.
        self.assertTrue(all(re.match(r"\d+_p\d{5}\.png$", name) for name in saved), sorted(saved)[:5])
        self.assertEqual({re.sub(r"^\d+_", "", name) for name in saved}, {"p%05d.png" % i for i in range(BIG)})

    def test_4_a_folder_asked_for_while_the_pieces_arrive_wins(self):
        self.js("window.host.loadPath('');")
        self.patient("return document.getElementById('pathbox').textContent === '' &&"
                     " document.getElementById('list_con').getElementsByClassName('tile').length === 2;", timeout=120)
        shown = self.driver.async_script(LOAD_DURING_PIECES, "big/", "small/", "当前目录共%d个文件" % BIG)
        self.assertIsInstance(shown, int)
        self.assertLess(shown, BIG)  # asked for while the pieces of big/ were still arriving
        self.patient("return document.getElementById('inf2').textContent === '当前目录共1个文件';", timeout=120)
        # Long enough for every piece of big/ to have come, had any still been sent.
        time.sleep(3)
        _, tiles, count = self.shown()
        self.assertEqual((tiles, count), (["F:one.png"], "当前目录共1个文件"))
        self.assertEqual(self.js("return Array.from(document.querySelectorAll('#pathbox .crumb'),"
                                 " (c) => c.textContent);"), ["全部文件", "small"])


ARGS = None

if __name__ == "__main__":
    e2e_kit.run_tests()
