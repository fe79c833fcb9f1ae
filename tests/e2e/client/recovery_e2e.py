"""End-to-end tests of what a user meets when things go wrong, and of what a batch shows while it runs: the
real client under Xvfb, driven over WebDriver, against the real cloud stand-in on loopback.

- a login service that cannot be reached at start, a poll that gets no answer, an answer that does not
  decode, a code that expires (renewed by itself, with the time left shown);
- a file list that could not be loaded (the reason, a retry button, retries by themselves);
- Enter in the save-folder field with a refused folder; a save folder that is a file; a typed "~" path
  read at the click;
- a batch's progress detail and its cancel; failures explained from the summary, the log and the save
  folder opened;
- saved pictures dated by their EXIF DateTimeOriginal.

With VOSTREL_E2E_SCREENSHOTS set to a folder, each test leaves a screenshot of the window there.

Run: xvfb-run -a /usr/bin/python3 recovery_e2e.py --bin-dir build/bin --fixture <fixture dir> --version 0.0.1
"""

import calendar
import os
import re
import shutil
import struct
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import e2e_kit  # noqa: E402
from e2e_kit import (ELEMENT, CacheClient, Standin, free_port, make_program_dir, png_bytes,  # noqa: E402
                     report_logs, saved_files, write_files)

client_e2e = e2e_kit

ARGS = None
UNMARSHAL = "refreshLoginStatus json unmarshal error:"


def _patient(call):
    """A loaded machine can keep the window from answering one WebDriver call within its limit: scripts
    (the waits read the page; a download is never started through them) and screenshots are asked
    again, twice at most."""
    def patient_call(self, method, path, body=None):
        reads = path.endswith(("/execute/sync", "/execute/async", "/screenshot"))
        for attempt in range(3):
            try:
                return call(self, method, path, body)
            except (TimeoutError, OSError):
                if not reads or attempt == 2:
                    raise
    return patient_call


client_e2e.WebDriver._call = _patient(client_e2e.WebDriver._call)


def grey_jpeg(exif_date=None, offset=None):
    """A real baseline JPEG of an 8x8 grey square; with `exif_date` ("YYYY:MM:DD HH:MM:SS") an APP1 Exif
    segment carries it as DateTimeOriginal, and `offset` ("+09:00") as OffsetTimeOriginal."""
    def segment(marker, body):
        return struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body

    out = b"\xff\xd8"
    if exif_date is not None:
        texts = [(0x9003, exif_date.encode() + b"\0")]
        if offset is not None:
            texts.append((0x9011, offset.encode() + b"\0"))
        exif_ifd = 8 + 2 + 12 + 4
        data_at = exif_ifd + 2 + 12 * len(texts) + 4
        tiff = b"II*\0" + struct.pack("<I", 8)
        tiff += struct.pack("<H", 1) + struct.pack("<HHII", 0x8769, 4, 1, exif_ifd) + struct.pack("<I", 0)
        entries, data = b"", b""
        for tag, text in texts:
            entries += struct.pack("<HHII", tag, 2, len(text), data_at + len(data))
            data += text
        tiff += struct.pack("<H", len(texts)) + entries + struct.pack("<I", 0) + data
        out += segment(0xE1, b"Exif\0\0" + tiff)
    out += segment(0xDB, b"\x00" + b"\x01" * 64)                           # quantisation: all ones
    out += segment(0xC0, b"\x08\x00\x08\x00\x08\x01\x01\x11\x00")          # 8x8, one grey component
    out += segment(0xC4, b"\x00" + b"\x01" + b"\x00" * 15 + b"\x00")       # DC: one code, category 0
    out += segment(0xC4, b"\x10" + b"\x01" + b"\x00" * 15 + b"\x00")       # AC: one code, end of block
    out += segment(0xDA, b"\x01\x01\x00\x00\x3f\x00")
    out += b"\x3f"                                                        # DC 0, end of block, padding
    return out + b"\xff\xd9"


class Window:
    """Helpers on top of the logged-in client of CacheClient."""

    def screenshot(self, name):
        """Saves the window as NAME.png in $VOSTREL_E2E_SCREENSHOTS (when set); returns the PNG bytes."""
        return e2e_kit.window_screenshot(self.driver, name)

    def element(self, selector):
        return self.driver.call("POST", "/element", {"using": "css selector", "value": selector})

    def type_into(self, selector, text):
        self.driver.call("POST", "/element/%s/value" % self.element(selector)[ELEMENT], {"text": text})

    def visible(self, selector):
        return self.js("const e = document.querySelector(arguments[0]);"
                       "return !!e && !e.hidden && getComputedStyle(e).display !== 'none' &&"
                       " e.getClientRects().length > 0;", selector)

    def fault(self, text):
        request = urllib.request.Request(self.standin.url + "/_standin/fault", data=text.encode(), method="POST")
        urllib.request.urlopen(request, timeout=10).read()

    def clear_faults(self):
        request = urllib.request.Request(self.standin.url + "/_standin/fault", method="DELETE")
        urllib.request.urlopen(request, timeout=10).read()

    def dismiss_dialog(self):
        if self.visible("#dialog"):
            self.click_css("#dialog-ok")
        self.wait("return document.getElementById('dialog').hidden;")


class LoginRecoveryTest(Window, CacheClient):
    """The client starts before its login service: it says so, asks again by itself, and keeps the
    refresh button; then a poll without answers, an answer that does not decode, and codes that expire."""

    @classmethod
    def setUpClass(cls):
        cls.env = e2e_kit.EnvPatch()
        cls.tmp = tempfile.mkdtemp(prefix="vostrel-recovery-e2e-")
        cls.pictures = os.path.join(cls.tmp, "pictures")
        cls.files = write_files(cls.pictures, {"a.png": png_bytes(5, 4)})
        cls.cache = os.path.join(cls.tmp, "cache")
        os.environ["XDG_CACHE_HOME"] = cls.cache
        cls.port = free_port()
        cls.standin = None
        os.environ["VOSTREL_CLOUD_URL"] = "http://127.0.0.1:%d" % cls.port
        cls.root, _ = make_program_dir()
        cls.start_client()

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        report_logs(cls.root)
        if cls.standin is not None:
            cls.standin.stop()
        shutil.rmtree(cls.root, ignore_errors=True)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_1_an_unreachable_service_at_start_is_said_and_asked_again(self):
        self.wait("return (document.getElementById('qrcodetxt').textContent || '').startsWith('无法连接到登录服务');",
                  timeout=30)
        self.wait("return document.getElementById('qr-box').classList.contains('offline');")
        self.assertTrue(self.visible(".qr-offline"))
        self.assertTrue(self.visible("#qr-refresh"))
        self.screenshot("login-service-unreachable")
        # The service comes up (a code lives 20 s): the client's next try shows a code by itself.
        type(self).standin = Standin(self.pictures, "--port", str(self.port), "--code-lifetime", "20")
        key = self.qr_key(timeout=40)
        self.assertTrue(key)
        self.wait("return !document.getElementById('qr-box').classList.contains('offline');")
        self.assertIn("asking for a code again in", self.log())

    def test_2_an_expired_code_is_renewed_by_itself_with_its_time_left_shown(self):
        first = self.qr_key()
        # The first code expires unseen (20 s); the page asks for a new one by itself.
        renewed = self.wait("const s = document.getElementById('qrcode').getAttribute('src') || '';"
                            "return s.includes('/index/tools/qrcode?data=') && !s.endsWith(arguments[0]);",
                            first, timeout=90)
        self.assertTrue(renewed, "the expired code was not renewed")
        self.assertGreaterEqual(len(self.standin.logins()["codes"]), 2)
        # The lifetime seen on the first code counts down on the second.
        timer = self.wait("const t = document.getElementById('qr-timer').textContent;"
                          "return /^二维码 0:\\d\\d 后失效$/.test(t) ? t : null;")
        self.assertTrue(timer)
        self.screenshot("login-code-time-left")

    def test_3_a_poll_without_answers_goes_on_and_then_logs_in(self):
        self.click_css("#qr-refresh")
        time.sleep(0.5)
        key = self.qr_key()
        # A query gets no answer within the client's time limit (5 s); the poll goes on.
        self.fault("login:delay=7000#1")
        self.wait("return document.getElementById('qrcodetxt').getAttribute('data-state') === 'retrying';",
                  timeout=20)
        self.assertEqual(self.status_text(), "网络连接中断，正在重新连接…")
        self.screenshot("login-poll-retrying")
        self.assertNotIn(UNMARSHAL, self.status_text())
        self.standin.get("/scan/" + key)
        self.standin.post("/scan/%s/confirm" % key)
        self.wait("return getComputedStyle(document.getElementById('list')).display !== 'none';", timeout=40)


class UndecodableAnswerTest(Window, CacheClient):
    """An answer to the poll that arrived and does not decode ends the poll: the decoder's text stays in
    #qrcodetxt and the log, and the user reads a short Chinese sentence beside it."""

    def test_the_user_reads_a_sentence_beside_the_raw_text(self):
        self.qr_key()
        self.fault("login:notjson#1")
        self.wait("return document.getElementById('qrcodetxt').getAttribute('data-state') === 'failed';",
                  timeout=20)
        self.assertTrue(self.status_text().startswith(UNMARSHAL))
        self.assertIn("刷新二维码", self.text("#qr-hint"))
        self.assertTrue(self.js("return document.getElementById('qrcodetxt').classList.contains('raw');"))
        self.assertIn(UNMARSHAL, self.log())
        self.screenshot("login-answer-undecodable")


class FileListRecoveryTest(Window, CacheClient):
    """A file list that fails: the reason and a retry button instead of an empty folder, retries by
    themselves; then the save-folder checks and the typed path."""

    STANDIN_OPTIONS = ["--fault", "filelist:htmlerror=502"]

    def list_requests(self):
        return len(self.standin.requests("POST /mobile/Manage/getOssAllFile"))

    def test_1_a_failed_list_shows_why_and_is_fetched_again(self):
        self.login()
        self.wait("return document.getElementById('list-error-text').textContent !== '';", timeout=20)
        self.assertTrue(self.visible("#list-error"))
        self.assertTrue(self.visible("#list-retry"))
        self.assertIn("无法识别", self.text("#list-error-text"))
        # Not the empty-folder look.
        self.assertEqual(self.js("return getComputedStyle(document.getElementById('list_con'), '::before').content;"),
                         "none")
        self.wait("return /秒后自动重试/.test(document.getElementById('list-error-next').textContent);")
        self.screenshot("file-list-failed")
        # The retry button, "全部文件" and F5 each ask for the list again.
        for action in ("retry", "all-files", "f5"):
            before = self.list_requests()
            if action == "retry":
                self.click_css("#list-retry")
            elif action == "all-files":
                self.click_css("#pathbox")
            else:
                self.js("document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'F5', bubbles: true}));")
            self.wait_until(lambda: self.list_requests() > before, 20, "a list request after " + action)
            self.wait("return document.getElementById('list-error-text').textContent !== '' &&"
                      " !document.getElementById('list_con').classList.contains('busy');", timeout=20)
        # The service recovers: the next retry by itself (5 s after a retry by hand) brings the files.
        self.click_css("#list-retry")
        self.wait("return /^[1-5] 秒后自动重试$/.test(document.getElementById('list-error-next').textContent);",
                  timeout=30)
        self.clear_faults()
        self.wait("return document.querySelectorAll('#list_con .tile').length > 0;", timeout=60)
        self.assertFalse(self.visible("#list-error"))

    def test_2_enter_in_the_save_field_keeps_the_message(self):
        self.js("const f = document.getElementById('save-dir'); f.value = ''; f.focus();")
        self.type_into("#save-dir", "relative/folder\ue007")
        time.sleep(1.0)
        self.assertTrue(self.visible("#dialog"), "the explanation was closed by the same key press")
        self.assertIn("完整的文件夹路径", self.text("#dialog-text"))
        self.screenshot("save-field-enter")
        self.dismiss_dialog()

    def test_3_a_save_folder_that_is_a_file_is_refused_before_the_batch(self):
        target = os.path.join(self.tmp, "a-file")
        with open(target, "w") as out:
            out.write("not a folder")
        self.js("document.getElementById('save-dir').value = arguments[0];", target)
        self.click_css("#download")
        self.wait("return !document.getElementById('dialog').hidden;", timeout=30)
        self.assertIn(target, self.text("#dialog-text"))
        self.assertIn("是一个文件", self.text("#dialog-text"))
        self.assertTrue(self.downnum().startswith("无法开始下载：" ))
        self.assertNotIn("全部下载完成", self.downnum())
        self.screenshot("save-folder-is-a-file")
        self.dismiss_dialog()
        self.wait_batches_done()

    def test_4_a_typed_home_path_is_read_whole_at_the_click(self):
        home = os.environ["HOME"]
        name = "typed-%d" % os.getpid()
        self.js("const f = document.getElementById('save-dir'); f.value = ''; f.focus();")
        self.type_into("#save-dir", "~/" + name)
        self.click_css("#download")
        self.wait("return (document.getElementById('downnum').textContent || '').startsWith('全部下载完成');",
                  timeout=60)
        try:
            self.assertEqual(sorted(saved_files(os.path.join(home, name))), sorted(self.files))
        finally:
            shutil.rmtree(os.path.join(home, name), ignore_errors=True)
        self.assertTrue(self.visible("#down-open-folder"))
        self.screenshot("typed-home-path-saved")


class BatchProgressTest(Window, CacheClient):
    """A slow batch shows the current file, bytes, speed and time left beside its count, and stops after
    the current file when cancelled; a batch with failures explains them and opens the log and folder."""

    @classmethod
    def setUpClass(cls):
        # The desktop's opener is a script that notes what it was asked to open.
        cls.opener_dir = tempfile.mkdtemp(prefix="vostrel-opener-")
        cls.opened = os.path.join(cls.opener_dir, "opened.txt")
        with open(os.path.join(cls.opener_dir, "xdg-open"), "w") as out:
            out.write('#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' % cls.opened)
        os.chmod(os.path.join(cls.opener_dir, "xdg-open"), 0o755)
        os.environ["PATH"] = cls.opener_dir + ":" + os.environ["PATH"]
        cls.env = e2e_kit.EnvPatch()
        cls.tmp = tempfile.mkdtemp(prefix="vostrel-progress-e2e-")
        cls.pictures = os.path.join(cls.tmp, "pictures")
        cls.files = write_files(cls.pictures, {"slow/p%02d.png" % i: png_bytes(20 + i, 10) for i in range(12)})
        cls.cache = os.path.join(cls.tmp, "cache")
        os.environ["XDG_CACHE_HOME"] = cls.cache
        # Every original takes a while, one at a time: the prefetch and the batch fetch slowly.
        cls.env.set(VOSTREL_BATCH_TRANSFERS="1", VOSTREL_PREFETCH_TRANSFERS="1")
        cls.standin = Standin(cls.pictures, "--fault", "original:delay=1200")
        os.environ["VOSTREL_CLOUD_URL"] = cls.standin.url
        cls.root, _ = make_program_dir()
        cls.start_client()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.opener_dir, ignore_errors=True)

    def test_1_progress_detail_and_cancel(self):
        self.login()
        target = os.path.join(self.tmp, "saved")
        self.js("document.getElementById('save-dir').value = arguments[0];", target)
        self.click_css("#download")
        detail = self.wait("const d = document.getElementById('down-detail').textContent;"
                           "return /当前：p\\d\\d\\.png/.test(d) && / \\/ /.test(d) && /\\/s/.test(d) &&"
                           " /剩余约/.test(d) ? d : null;", timeout=60)
        self.assertTrue(detail)
        self.assertRegex(self.downnum(), r"^正在下载：\d+/12$")
        self.assertTrue(self.visible("#down-cancel"))
        self.assertTrue(self.visible(".cache-state"))
        self.screenshot("batch-progress-detail")
        self.click_css("#down-cancel")
        summary = self.wait("const t = document.getElementById('downnum').textContent;"
                            "return t.startsWith('下载已取消') ? t : null;", timeout=30)
        saved = len(saved_files(target))
        self.assertLess(saved, 12)
        self.assertIn("下载成功：%d个文件" % saved, summary)
        self.assertIn("未下载：%d个" % (12 - saved), summary)
        # The files the cancel left out fail from now on (for good: a 404 is not retried), before the
        # prefetch can cache them.
        self.fault("original:status=404")
        self.wait_batches_done()
        self.screenshot("batch-cancelled")

    def test_2_failures_are_explained_and_the_log_and_folder_open(self):
        target = os.path.join(self.tmp, "saved-2")
        self.js("document.getElementById('save-dir').value = arguments[0];", target)
        self.click_css("#download")
        summary = self.wait("const t = document.getElementById('downnum').textContent;"
                            "return t.startsWith('全部下载完成') ? t : null;", timeout=120)
        self.assertIn("失败：", summary)
        # The main reason shows beside the summary without a click: every failure here is a 404.
        failed = re.search(r"失败：(\d+)个", summary).group(1)
        self.assertIn("主要原因：服务器返回错误（%s 个文件）" % failed, self.text("#down-reason"))
        self.assertTrue(self.visible("#down-reason"))
        self.screenshot("batch-failure-main-reason")
        self.assertTrue(self.visible("#down-reasons"))
        self.assertTrue(self.visible("#down-open-log"))
        self.click_css("#down-reasons")
        self.wait("return !document.getElementById('dialog').hidden;")
        self.assertIn("slow/p", self.text("#dialog-text"))
        self.screenshot("batch-failure-reasons")
        self.dismiss_dialog()
        self.click_css("#down-open-log")
        # The opener writes its line after the file appears: wait for the whole line.
        self.wait_until(lambda: os.path.exists(self.opened) and open(self.opened).read().endswith(".log\n"), 20,
                        "the log to be opened")
        if self.visible("#down-open-folder"):
            self.click_css("#down-open-folder")
            self.wait_until(lambda: target in open(self.opened).read(), 20, "the folder to be opened")
        self.clear_faults()


class PhotoDateTest(Window, CacheClient):
    """Saved pictures take the time they were taken from their EXIF data; others keep the copy's time."""

    @classmethod
    def setUpClass(cls):
        cls.env = e2e_kit.EnvPatch()
        cls.tmp = tempfile.mkdtemp(prefix="vostrel-exif-e2e-")
        cls.pictures = os.path.join(cls.tmp, "pictures")
        cls.files = write_files(cls.pictures, {
            "with-offset.jpg": grey_jpeg("2019:07:14 08:30:05", "+09:00"),
            "local.jpg": grey_jpeg("2020:01:02 03:04:05"),
            "no-exif.jpg": grey_jpeg(),
            "zero-date.jpg": grey_jpeg("0000:00:00 00:00:00"),
        })
        cls.cache = os.path.join(cls.tmp, "cache")
        os.environ["XDG_CACHE_HOME"] = cls.cache
        cls.standin = Standin(cls.pictures)
        os.environ["VOSTREL_CLOUD_URL"] = cls.standin.url
        cls.root, _ = make_program_dir()
        cls.start_client()

    def test_saved_pictures_keep_their_dates(self):
        self.login()
        target = os.path.join(self.tmp, "saved")
        started = time.time()
        self.js("document.getElementById('save-dir').value = arguments[0];", target)
        self.click_css("#download")
        self.wait("return document.getElementById('downnum').textContent.startsWith('全部下载完成');", timeout=60)
        self.screenshot("photo-dates-saved")
        mtime = lambda name: os.stat(os.path.join(target, name)).st_mtime  # noqa: E731
        self.assertEqual(mtime("with-offset.jpg"), calendar.timegm((2019, 7, 13, 23, 30, 5)))
        self.assertEqual(mtime("local.jpg"), time.mktime((2020, 1, 2, 3, 4, 5, 0, 0, -1)))
        for name in ("no-exif.jpg", "zero-date.jpg"):
            self.assertGreaterEqual(mtime(name), started - 5, name)
        self.assertEqual(saved_files(target), self.files)


if __name__ == "__main__":
    e2e_kit.run_tests()
