"""End-to-end tests of the prefetch cache, the preview and the batch download: the real client under Xvfb,
driven over WebDriver, against the real cloud stand-in on loopback. The client's cache lies in a private
folder whose path holds a space and Chinese characters (XDG_CACHE_HOME), as a user's home folder may.

Run: xvfb-run -a /usr/bin/python3 cache_download_e2e.py --bin-dir build/bin --fixture <fixture dir> --version 0.0.1
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import e2e_kit  # noqa: E402
from e2e_kit import CacheClient, saved_files  # noqa: E402


class PrefetchPreviewAndDownloadTest(CacheClient):
    """The whole account prefetched, previews, a batch of two folders and a file, a later run."""

    def test_1_the_whole_account_is_prefetched_once(self):
        self.login()
        self.wait_until(lambda: len([n for n in self.cached() if n.endswith(".tmp")]) == len(self.files),
                        what="every file cached")
        self.assertEqual(sorted(self.originals().values()), [1] * len(self.files))
        cached = set()
        for name in self.cached():
            self.assertRegex(name, r"^\d+\.tmp$")
            with open(os.path.join(self.cache_dir(), name), "rb") as source:
                cached.add(source.read())
        self.assertEqual(cached, set(self.files.values()))
        self.assertEqual(os.stat(self.cache_dir()).st_mode & 0o777, 0o700)

    def test_2_preview_from_the_cache_and_from_the_thumbnail(self):
        src = "return document.getElementById('preview-img').getAttribute('src') || '';"
        self.host("getFileByKey", self.tile_key("a.png"))
        self.wait("return (%s).startsWith('file://');" % src.replace("return ", "").rstrip(";"))
        value = self.js(src)
        self.assertTrue(value.startswith("file://" + self.cache_dir() + "/"), value)
        self.wait("const i = document.getElementById('preview-img'); return i.complete && i.naturalWidth === 5;")
        # The text file is no picture: its thumbnail (the stand-in's icon) shows, fetched by the client.
        self.open_tile("other")
        self.host("getFileByKey", self.tile_key("note.txt"))
        self.wait("return (%s).startsWith('file://thumb/');" % src.replace("return ", "").rstrip(";"))
        self.wait("const i = document.getElementById('preview-img'); return i.complete && i.naturalWidth > 0;")
        self.host("getFileByKey", "99999")
        self.wait("return (%s) === '';" % src.replace("return ", "").rstrip(";"))
        self.open_crumb("全部文件")

    def test_3_two_folders_and_a_file_saved_with_their_structure(self):
        target = os.path.join(self.tmp, "保存 to")
        dirs = self.js("return Array.from(document.querySelectorAll('#list_con .tile'))"
                       ".filter((t) => t.dataset.kind === 'dir').map((t) => t.querySelector('.tile-name').textContent);")
        choice = {"dir": [str(dirs.index("album")), str(dirs.index("other"))], "file": [self.tile_key("b.png")]}
        before = self.originals()
        self.download("file://" + target, choice)
        self.wait_batches_done()
        expected = {k: v for k, v in self.files.items() if not k.startswith("a.")}
        self.assertEqual(saved_files(target), expected)
        self.assertEqual(self.downnum(), "全部下载完成，下载成功：5个文件;")
        self.assertEqual(self.originals(), before)  # all from the cache
        self.assertIn("文件保存目录：" + target, self.log())

    def test_3b_the_page_download_button_saves_the_whole_folder(self):
        # As the demo does it: a folder in the field (as the folder dialog fills it), nothing chosen.
        target = os.path.join(self.tmp, "按钮")
        self.js("const f = document.getElementById('save-dir'); f.value = arguments[0];", target)
        self.click_css("#download")
        self.wait("return document.getElementById('downnum').textContent.startsWith('全部下载完成');", timeout=30)
        self.wait_batches_done()
        self.assertEqual(saved_files(target), self.files)
        self.assertEqual(self.downnum(), "全部下载完成，下载成功：%d个文件;" % len(self.files))

    def test_4_a_later_run_fetches_nothing_cached(self):
        before = self.originals()
        self.driver.quit()
        self.__class__.start_client()
        self.login()
        src = "return document.getElementById('preview-img').getAttribute('src') || '';"
        # The walk finds every file in the cache; the preview then shows the cached copy.
        key = self.tile_key("b.png")
        self.ask_preview_until_cached(key)
        self.assertTrue(self.js(src).startswith("file://"))
        time.sleep(1)
        self.assertEqual(self.originals(), before)


class BusyBatchesTest(CacheClient):
    """Originals answer slowly: a batch starts while the walk fetches, a second one queues behind it."""

    STANDIN_OPTIONS = ["--fault", "original:delay=300"]

    def test_batches_while_the_prefetch_runs(self):
        self.login()
        self.wait_until(lambda: len(self.standin.requests("GET /files/original/")) >= 1 or
                        any(n.endswith(".t") for n in self.cached()), what="the walk to start")
        first, second = os.path.join(self.tmp, "first"), os.path.join(self.tmp, "second")
        self.download(first, {"dir": [], "file": []})
        self.assertEqual(self.host("getDownStatus"), {"ok": 1})
        self.download(second, {"dir": [], "file": []})
        self.assertEqual(self.host("getDownStatus"), {"ok": 1})
        self.wait_batches_done(timeout=60)
        self.assertEqual(saved_files(first), self.files)
        self.assertEqual(saved_files(second), self.files)
        self.assertEqual(self.downnum(), "全部下载完成，下载成功：%d个文件;" % len(self.files))
        # The walk resumed after the batches: it reaches the last file, which then previews from the cache.
        self.open_tile("other")
        last = self.tile_key("e.png")
        src = "return document.getElementById('preview-img').getAttribute('src') || '';"
        self.ask_preview_until_cached(last)
        self.assertTrue(self.js(src).startswith("file://"))
        # No original was fetched twice, by the walk and the batches together.
        self.assertEqual(sorted(self.originals().values()), [1] * len(self.files))


class FailingOriginalTest(CacheClient):
    """Every original fails for good (404, never tried again) while the walk runs; then one failure
    among three files of a batch."""

    STANDIN_OPTIONS = ["--fault", "original:status=404"]

    def test_a_failing_original_is_counted(self):
        self.login()
        self.wait_until(lambda: len(self.standin.requests("GET /files/original/")) >= len(self.files),
                        what="the walk to try every file")
        self.assertEqual(self.cached(), [])  # nothing under a final or partial name
        # From now on only the next original fails.
        self.standin.set_faults("original:status=404#1")
        target = os.path.join(self.tmp, "three")
        keys = [self.tile_key("a.png"), self.tile_key("b.png")]
        dirs = self.js("return Array.from(document.querySelectorAll('#list_con .tile'))"
                       ".filter((t) => t.dataset.kind === 'dir').map((t) => t.querySelector('.tile-name').textContent);")
        self.download(target, {"dir": [str(dirs.index("other"))], "file": keys[:1]})
        self.wait_batches_done()
        self.assertEqual(self.downnum(), "全部下载完成，下载成功：2个文件;失败：1个；详情查下日志")
        self.assertEqual(len(saved_files(target)), 2)
        self.assertIn("下载到临时目录失败；", self.log())


if __name__ == "__main__":
    e2e_kit.run_tests()
