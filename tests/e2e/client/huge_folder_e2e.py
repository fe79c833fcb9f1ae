"""End-to-end test of a folder of 200,000 files: the real client under Xvfb against the real cloud
stand-in, driven over WebDriver. The folder scrolls to its last tile, with no more tile elements in the
page than the screen and a margin need, a batch of the whole folder saves every file, and leaving the
folder gives its memory back.

The files are tiny and lie in a tmpfs when there is one (else in the temporary folder), and so do the
client's cache and the batch's target.

Run: xvfb-run -a /usr/bin/python3 huge_folder_e2e.py --bin-dir build/bin --fixture <fixture dir> --version 0.0.1
"""

import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import e2e_kit  # noqa: E402
from big_folder_e2e import TILES  # noqa: E402
from e2e_kit import LoginClient, png_bytes, write_copies  # noqa: E402

HUGE = 200000
# Tile elements a screen of the window and a few rows each side take, with room to spare; every tile
# of the folder an element would be HUGE.
MOST_ELEMENTS = 400

ELEMENTS = "return document.querySelectorAll('#list_con .tile').length;"


def fast_folder():
    """A tmpfs the test may write to, else None (the temporary folder)."""
    shm = "/dev/shm"
    return shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else None


class HugeFolderTest(LoginClient):
    """An account with a folder of HUGE files."""

    TMP_PREFIX = "vostrel-huge-e2e-"
    fast = None

    @classmethod
    def make_account(cls, root):
        cls.fast = tempfile.mkdtemp(prefix=cls.TMP_PREFIX, dir=fast_folder())
        pictures = os.path.join(cls.fast, "pictures")
        write_copies(os.path.join(pictures, "huge"), "h%06d.png", HUGE, png_bytes(2, 2))
        os.symlink(pictures, root)
        return {}

    @classmethod
    def cache_home(cls):
        return os.path.join(cls.fast, "cache")

    @classmethod
    def cleanup(cls):
        try:
            super().cleanup()
        finally:
            if cls.fast:
                shutil.rmtree(cls.fast, ignore_errors=True)

    def test_1_the_folder_scrolls_to_its_last_tile_with_few_elements(self):
        started = time.time()
        self.confirm_login(timeout=120)
        self.patient("return getComputedStyle(document.getElementById('list')).display !== 'none' &&"
                     " document.getElementById('list_con').getElementsByClassName('tile').length === 1;",
                     timeout=300)
        self.js("window.host.loadPath('huge/');")
        count = "当前目录共%d个文件" % HUGE
        last = "h%06d.png" % (HUGE - 1)
        self.assertEqual(self.patient(TILES, HUGE, timeout=600), [HUGE, count, last])
        sys.stderr.write("the folder's %d tiles in %.0f s\n" % (HUGE, time.time() - started))
        self.assertLess(self.js(ELEMENTS), MOST_ELEMENTS)
        # Scrolled to the end, the last file's tile is on screen with its name.
        self.last_tile_shown(last, timeout=120)
        self.assertLess(self.js(ELEMENTS), MOST_ELEMENTS)

    def test_2_a_batch_of_the_whole_folder_saves_every_file(self):
        started = time.time()
        target = os.path.join(self.fast, "saved")
        self.js("const f = document.getElementById('save-dir'); f.value = arguments[0];", target)
        self.click_css("#download")
        self.patient("return document.getElementById('downnum').textContent.startsWith('全部下载完成');",
                     timeout=1200)
        sys.stderr.write("the batch of %d files in %.0f s\n" % (HUGE, time.time() - started))
        self.assertEqual(self.text("#downnum"), "全部下载完成，下载成功：%d个文件;" % HUGE)
        saved = set()
        for folder, _, names in os.walk(target):
            saved.update(os.path.relpath(os.path.join(folder, n), target) for n in names)
        self.assertEqual(len(saved), HUGE)
        self.assertEqual({re.sub(r"^\d+_", "", name) for name in saved}, {"h%06d.png" % i for i in range(HUGE)})

    def test_3_the_folder_left_gives_its_memory_back(self):
        # Back at the root, the page asks its web process to give the freed memory back to the system,
        # which it does once the page is calm.
        before = self.js("return window.freedMemoryReleases();")
        self.js("window.host.loadPath('');")
        self.patient("return document.getElementById('pathbox').textContent === '' &&"
                     " window.tileView.count() === 1;", timeout=120)
        self.patient("return window.freedMemoryReleases() > arguments[0];", before, timeout=120)


ARGS = None

if __name__ == "__main__":
    e2e_kit.run_tests()
