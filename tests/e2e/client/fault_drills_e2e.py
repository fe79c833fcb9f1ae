"""Fault drills of the client with real processes: the disk fills up, the client is killed (SIGKILL), the
cloud stand-in fails, stalls and sends hostile names. After each, nothing may be lost: no truncated file
under a final cache name or saved name, every failure counted, the window answering, and the next run
fetching what is missing.

The disk fills up in two ways: a file-size limit on the client's process (RLIMIT_FSIZE with SIGXFSZ
ignored, so a write past it fails with EFBIG; works without privileges), and a small tmpfs mounted for
the cache and the target folder (needs the right to mount; skipped with a message otherwise).

Run: xvfb-run -a /usr/bin/python3 fault_drills_e2e.py --bin-dir build/bin --fixture <fixture dir> --version 0.0.1
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import e2e_kit  # noqa: E402
from e2e_kit import CacheClient, png_bytes, saved_files, write_files  # noqa: E402

FETCH_FAILED = "文件下载失败："
BATCH_FETCH_FAILED = "下载到临时目录失败；"
# A call of the client's own functions must come back within this while its fetches stall.
ANSWER_LIMIT = 1.0


def summary(saved, failed=0):
    text = "全部下载完成，下载成功：%d个文件;" % saved
    return text + ("失败：%d个；详情查下日志" % failed if failed else "")


def names_below(folder):
    """Every file name below `folder` (relative paths)."""
    found = []
    for base, _, names in os.walk(folder):
        found += [os.path.relpath(os.path.join(base, n), folder) for n in names]
    return sorted(found)


def partial_names(folder):
    return [n for n in names_below(folder) if os.path.basename(n).startswith(".vostrel-")]


def launcher_script(root):
    """A launcher that records the client's process id and, when the file fsize-blocks lies beside it,
    limits the size of every file the client writes to that many 512-byte blocks, with SIGXFSZ ignored
    (inherited across exec) so that a write past the limit fails with EFBIG instead of killing it."""
    path = os.path.join(root, "run-limited.sh")
    with open(path, "w") as out:
        out.write('#!/bin/sh\n'
                  'echo $$ >"%(root)s/client.pid"\n'
                  'if [ -f "%(root)s/fsize-blocks" ]; then\n'
                  '  trap "" XFSZ\n'
                  '  ulimit -f "$(cat "%(root)s/fsize-blocks")" || exit 99\n'
                  'fi\n'
                  'exec "%(root)s/vostrel" "$@"\n' % {"root": root})
    os.chmod(path, 0o755)
    return path


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as source:
            return source.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


class DrillClient(CacheClient):
    """A stand-in with STANDIN_OPTIONS serving the account of `make_account`, and a client started
    through a launcher that records its process id (and applies FSIZE_BLOCKS when set)."""

    STANDIN_OPTIONS = []
    FSIZE_BLOCKS = None
    TMP_PREFIX = "vostrel-drill-e2e-"

    @classmethod
    def make_account(cls, root):
        return write_files(root, {"a.png": png_bytes(5, 4), "b.png": png_bytes(6, 4), "album/c.png": png_bytes(7, 4)})

    @classmethod
    def cache_home(cls):
        return os.path.join(cls.tmp, "cache")

    @classmethod
    def prepare_program(cls):
        cls.launcher = launcher_script(cls.root)
        cls.set_limit(cls.FSIZE_BLOCKS)

    @classmethod
    def client_binary(cls):
        return cls.launcher

    @classmethod
    def set_limit(cls, blocks):
        path = os.path.join(cls.root, "fsize-blocks")
        if blocks is None:
            if os.path.exists(path):
                os.remove(path)
        else:
            with open(path, "w") as out:
                out.write("%d\n" % blocks)

    def client_pid(self):
        with open(os.path.join(self.root, "client.pid")) as source:
            return int(source.read())

    def kill_client(self):
        """SIGKILL for the client; then the session's driver is ended."""
        pid = self.client_pid()
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:  # killed already
            pass
        self.wait_until(lambda: not alive(pid), 10, "the killed client to be gone")
        self.driver.quit()

    def restart(self, blocks=None):
        """A new client (the old one closed or killed) logged in to the stand-in."""
        self.driver.quit()
        self.set_limit(blocks)
        self.__class__.start_client()
        self.login()

    def answer_times(self, count=5):
        """How long each of `count` calls of the client's getDownStatus took, in seconds."""
        times = []
        for _ in range(count):
            started = time.time()
            answer = self.host("getDownStatus")
            times.append(time.time() - started)
            self.assertIn("ok", answer)
            time.sleep(0.1)
        return times

    def assert_answers(self, times):
        # The median shows how the window answers; a single call may meet a busy machine.
        self.assertLess(sorted(times)[len(times) // 2], ANSWER_LIMIT, times)
        self.assertLess(max(times), 3 * ANSWER_LIMIT, times)

    def set_faults(self, *faults):
        self.standin.set_faults(*faults)

    def cache_files(self):
        """{name: bytes} of the files under final cache names."""
        folder = self.cache_dir()
        found = {}
        for name in self.cached():
            if name.endswith(".tmp"):
                with open(os.path.join(folder, name), "rb") as source:
                    found[name] = source.read()
        return found

    def assert_cache_whole(self):
        """Every file under a final cache name holds the whole of one of the account's files."""
        whole = set(self.files.values())
        for name, data in self.cache_files().items():
            self.assertIn(data, whole, "%s holds %d bytes that are no file of the account" % (name, len(data)))

    def assert_saved_whole(self, target):
        """Every file under a final name below `target` holds the whole of one of the account's files."""
        whole = set(self.files.values())
        for name, data in saved_files(target).items():
            if os.path.basename(name).startswith(".vostrel-"):
                continue
            self.assertIn(data, whole, "%s holds %d bytes that are no file of the account" % (name, len(data)))

    def wait_all_cached(self, timeout=60):
        self.wait_until(lambda: len(self.cache_files()) == len(self.files), timeout, "every file cached")
        self.assert_cache_whole()



class PartialWatcher:
    """Watches `folder` in a thread of its own and kills process `pid` (SIGKILL) the moment a batch's
    partial file (".vostrel-...") appears in it."""

    def __init__(self, folder, pid):
        self.folder, self.pid = folder, pid
        self.done = threading.Event()
        self.killed = False
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        while not self.done.is_set():
            try:
                names = os.listdir(self.folder)
            except FileNotFoundError:
                names = []
            if any(n.startswith(".vostrel-") for n in names):
                os.kill(self.pid, signal.SIGKILL)
                self.killed = True
                self.done.set()
            time.sleep(0.001)

    def stop(self):
        """Ends the watch; True when it killed."""
        self.done.set()
        self.thread.join()
        return self.killed


def random_bytes(size, seed):
    """`size` bytes that differ for each seed and compress badly (so no file system shortcut applies)."""
    return (seed.to_bytes(4, "big") + os.urandom(size))[:size]


class FileSizeLimitTest(DrillClient):
    """The client may write no file beyond 256 KB: the two large files fail in the prefetch and in a
    batch, the small ones arrive, and a run without the limit fetches the rest."""

    FSIZE_BLOCKS = 512  # 256 KB

    @classmethod
    def make_account(cls, root):
        return write_files(root, {
            "a.png": png_bytes(5, 4), "b.png": png_bytes(6, 4), "album/c.png": png_bytes(7, 4),
            "big1.jpg": random_bytes(400 * 1024, 1), "album/big2.jpg": random_bytes(300 * 1024, 2),
        })

    def small(self):
        return {k: v for k, v in self.files.items() if len(v) < 100 * 1024}

    def test_1_large_files_fail_under_the_limit_and_nothing_truncated_stays(self):
        with open("/proc/%d/limits" % self.client_pid()) as source:
            limits = source.read()
        self.assertRegex(limits, r"Max file size\s+262144\s", "the launcher did not set the limit")
        self.login()
        self.wait_until(lambda: len(self.originals()) == len(self.files), 30, "the walk to try every file")
        self.wait_until(lambda: len(self.cache_files()) == len(self.small()), 10, "the small files cached")
        time.sleep(1)  # the last failure's clean-up
        self.assertEqual(sorted(self.cache_files().values()), sorted(self.small().values()))
        # A large file's partial file (and its head) may stay for the next try; nothing else does.
        self.assertEqual([n for n in self.cached() if not re.fullmatch(r"\d+\.tmp(\.t(\.head)?)?", n)], [])
        self.assertIn(FETCH_FAILED, self.log())

        target = os.path.join(self.tmp, "limited")
        self.download(target, {"dir": [], "file": []})
        self.assert_answers(self.answer_times())
        self.wait_batches_done()
        self.assertEqual(self.downnum(), summary(len(self.small()), 2))
        self.assertEqual(saved_files(target), self.small())
        self.assertIn(BATCH_FETCH_FAILED, self.log())
        self.assert_cache_whole()

    def test_2_a_run_without_the_limit_fetches_what_is_missing(self):
        before = self.originals()
        self.restart(blocks=None)
        self.wait_all_cached()
        after = self.originals()
        small_ids = {n[:-4] for n, d in self.cache_files().items() if len(d) < 100 * 1024}
        for file_id in small_ids:
            self.assertEqual(after[file_id], before[file_id], "a cached file was fetched again")
        target = os.path.join(self.tmp, "whole")
        self.download(target, {"dir": [], "file": []})
        self.wait_batches_done()
        self.assertEqual(self.downnum(), summary(len(self.files)))
        self.assertEqual(saved_files(target), self.files)
        self.assertEqual(self.originals(), after)  # all from the cache


class SmallDiskTest(DrillClient):
    """The cache and the target folder on a tmpfs of 6 MB. The disk fills up (another program's file)
    while the prefetch waits for its first file, then a batch finds room for one file only; once the
    disk has room again the next run fetches what is missing."""

    SIZE = 400 * 1024
    STANDIN_OPTIONS = ["--fault", "original:delay=800#1"]
    # One prefetch transfer: the disk fills while the first file is held back, before any other came.
    # The batch fetches as many files at once as by default: fetches running ahead of the copies must
    # not take the room the copies need.
    ENV = {"VOSTREL_PREFETCH_TRANSFERS": "1"}

    @classmethod
    def prepare(cls):
        cls.disk = os.path.join(cls.tmp, "disk")
        os.makedirs(cls.disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=6m,mode=0700", "tmpfs", cls.disk],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            raise unittest.SkipTest("no small file system for the full-disk drill: mount -t tmpfs failed (%s); "
                                    "the file-size limit drill covers a full disk" % mounted.stderr.strip())
        cls.mounted = True
        # The graphics driver keeps its shader cache under the cache folder too, in a file it maps into
        # memory; on a full disk a write through that mapping kills the page's process. That cache is
        # the driver's, not the client's: it stays off the small disk.
        cls.env.set(MESA_SHADER_CACHE_DIR=os.path.join(cls.tmp, "shader-cache"))

    @classmethod
    def cleanup(cls):
        # The client and the stand-in end first; then the small disk goes, and the folder it lay in.
        try:
            super().cleanup()
        finally:
            if getattr(cls, "mounted", False):
                subprocess.run(["umount", "-l", cls.disk], check=False)
                cls.mounted = False
                shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def cache_home(cls):
        return os.path.join(cls.disk, "cache")

    @classmethod
    def make_account(cls, root):
        return write_files(root, {"p%d.jpg" % i: random_bytes(cls.SIZE, i) for i in range(4)})

    def filler(self):
        return os.path.join(self.disk, "filler")

    def fill(self, leave=0):
        """Fills the disk up to `leave` free bytes, as another program could."""
        with open(self.filler(), "ab", buffering=0) as out:
            chunk = b"\0" * 65536
            while True:
                stat = os.statvfs(self.disk)
                free = stat.f_bavail * stat.f_frsize - leave
                if free <= 0:
                    break
                try:
                    out.write(chunk[:min(len(chunk), free)])
                except OSError:
                    break

    def test_1_the_disk_fills_up_during_the_prefetch(self):
        self.login()
        # The stand-in holds the first original back; meanwhile the disk fills up.
        self.wait_until(lambda: self.standin.requests("fault original: delay"), 20, "the first fetch")
        self.fill()
        self.wait_until(lambda: "the prefetch stops" in self.log(), 20, "the prefetch to stop")
        self.assertIn(FETCH_FAILED, self.log())
        self.assertEqual(self.cache_files(), {})
        self.assertEqual([n for n in self.cached() if n.endswith(".t")], [])  # the partial file went
        self.assert_answers(self.answer_times())

    def test_2_a_batch_finds_room_for_one_file(self):
        os.remove(self.filler())
        self.fill(leave=int(2.5 * self.SIZE))  # a file in the cache and its copy, not a second one
        target = os.path.join(self.disk, "target")
        self.download(target, {"dir": [], "file": []})
        self.wait_batches_done()
        saved = saved_files(target)
        self.assertGreaterEqual(len(saved), 1)
        self.assertLess(len(saved), len(self.files))
        self.assertEqual(self.downnum(), summary(len(saved), len(self.files) - len(saved)))
        self.assert_saved_whole(target)
        self.assertEqual(partial_names(target), [])
        self.assert_cache_whole()
        self.assertIn(BATCH_FETCH_FAILED, self.log())
        self.assert_answers(self.answer_times())

    def test_3_with_room_again_the_next_run_completes(self):
        os.remove(self.filler())
        self.restart()
        self.wait_all_cached()
        target = os.path.join(self.disk, "target")
        self.download(target, {"dir": [], "file": []})
        self.wait_batches_done()
        self.assertEqual(self.downnum(), summary(len(self.files)))
        self.assertEqual(saved_files(target), self.files)
        self.assertEqual(partial_names(target), [])


class KillDuringPrefetchTest(DrillClient):
    """Originals stall half-way: the client is killed with a partial file in its cache; the next run
    finds nothing partial under a final name and caches every file whole."""

    STANDIN_OPTIONS = ["--fault", "original:stall=5000"]

    @classmethod
    def make_account(cls, root):
        return write_files(root, {"p%d.jpg" % i: random_bytes(200 * 1024, i) for i in range(3)})

    def partial_in_cache(self):
        folder = self.cache_dir()
        return [n for n in self.cached() if ".tmp.t" in n and os.path.getsize(os.path.join(folder, n)) > 0]

    def test_killed_while_fetching_then_the_next_run_completes(self):
        self.login()
        self.wait_until(self.partial_in_cache, 20, "a partly fetched file")
        self.kill_client()
        self.assertEqual(self.cache_files(), {})
        self.set_faults()
        self.restart()
        self.wait_all_cached()
        self.assertEqual(sorted(self.cache_files().values()), sorted(self.files.values()))
        self.assertEqual([n for n in self.cached() if not n.endswith(".tmp")], [])


class KillDuringBatchTest(DrillClient):
    """A batch is killed while it fetches a file into the cache, and while it copies a large file from
    the cache; the next run's batch saves every file whole."""

    STANDIN_OPTIONS = ["--fault", "original:stall=5000"]

    @classmethod
    def make_account(cls, root):
        return write_files(root, {
            "a.png": png_bytes(5, 4), "album/c.png": png_bytes(7, 4),
            "big1.jpg": random_bytes(48 << 20, 1), "big2.jpg": random_bytes(48 << 20, 2),
        })

    def test_1_killed_while_the_batch_fetches(self):
        self.login()
        target = os.path.join(self.tmp, "target")
        self.download(target, {"dir": [], "file": []})
        self.wait_until(lambda: [n for n in self.cached() if ".tmp.t" in n], 20, "a partly fetched file")
        self.assertEqual(self.host("getDownStatus"), {"ok": 1})
        self.kill_client()
        self.assert_cache_whole()
        self.assert_saved_whole(target)

    def test_2_killed_while_the_batch_copies(self):
        self.set_faults()
        self.restart()
        self.wait_all_cached(timeout=90)
        target = os.path.join(self.tmp, "target")
        caught = False
        for _ in range(3):  # a copy is quick: the kill may come too late, then the next try
            watcher = PartialWatcher(target, self.client_pid())
            try:
                self.download(target, {"dir": [], "file": []})
            except AssertionError:  # killed before the call came back
                if not (watcher.done.wait(5) and watcher.killed):
                    raise

            def ended_or_killed():
                if watcher.done.is_set():
                    return True
                try:
                    return self.host("getDownStatus") == {"ok": 0}
                except Exception:  # the kill landed while the call was under way
                    if watcher.done.wait(5) and watcher.killed:
                        return True
                    raise

            self.wait_until(ended_or_killed, 60, "the batch to end or be killed")
            caught = watcher.stop()
            if caught:
                self.kill_client()
                break
            shutil.rmtree(target)
        self.assertTrue(caught, "no batch copy was caught under way")
        self.assert_saved_whole(target)
        left = partial_names(target)  # empty when the copy was renamed before the kill landed
        sys.stderr.write("left by the killed copy: %s\n" % left)

        self.restart()
        self.download(target, {"dir": [], "file": []})
        self.wait_batches_done(timeout=60)
        self.assertEqual(self.downnum(), summary(len(self.files)))
        # The next batch into the folder also removed the copy the killed client left unfinished.
        self.assertEqual(partial_names(target), [])
        for name in left:
            self.assertIn("removed the copy a closed client left unfinished: " + os.path.join(target, name),
                          self.log())
        self.assertEqual(saved_files(target), self.files)

class FailingServiceTest(DrillClient):
    """The stand-in answers the file list late (past the 5 s limit of a call), and fails originals and
    thumbnails in every way; the window answers throughout, shows what it can, counts and logs each
    failure, and nothing arrives under a final name until the files come whole."""

    STANDIN_OPTIONS = ["--fault", "original:status=500"]  # the prefetch fails at once: nothing cached
    # Failures worth another try are tried again after short waits here.
    ENV = {"VOSTREL_DOWNLOAD_STALL_SECONDS": "2", "VOSTREL_RETRY_BASE_MS": "20"}

    def test_1_a_file_list_past_the_time_limit_shows_an_empty_folder_and_a_later_one_the_files(self):
        self.set_faults("original:status=500", "filelist:delay=8000#1")
        key = self.qr_key()
        self.standin.get("/scan/" + key)
        self.standin.post("/scan/%s/confirm" % key)
        self.wait_until(lambda: self.standin.requests("fault filelist: delay"), 20, "the file list call")
        started = time.time()
        self.assert_answers(self.answer_times(8))
        self.wait("return document.getElementById('inf2').textContent !== '' &&"
                  " !document.getElementById('list_con').classList.contains('busy');", timeout=20)
        self.assertLess(time.time() - started, 8, "the call outlived its limit")
        self.assertEqual(self.text("#inf2"), "当前目录共0个文件")
        self.assertIn("获取文件列表出错", self.log())
        self.host("loadPath", "")
        self.wait("return document.getElementById('inf2').textContent === '当前目录共2个文件';", timeout=20)

    def test_2_failing_originals_count_as_failures_and_nothing_is_cached(self):
        # The prefetch's walk (its fetches failing and tried again) ends first: a try that fell between
        # the removal of one fault and the setting of the next would cache the file.
        self.wait("const s = document.getElementById('cache-state').getAttribute('data-cache');"
                  "return s !== null && JSON.parse(s).state === 'done';", timeout=60)
        cases = [
            # fault, every file or one, a text the log must hold
            ("original:status=503", True, "HTTP status 503"),
            ("original:htmlerror=502", True, "HTTP status 502"),
            ("original:drop", True, FETCH_FAILED),
            # Half the file, then nothing: the fetch gives up after the stall limit (2 s here; the
            # transfer's speed is averaged over up to 5 s, so it may take that much longer).
            ("original:stall=9000", False, "too slow"),
            ("original:notjson", True, "an HTML page came instead of the picture or video"),  # with 200
        ]
        for n, (fault, every, logged) in enumerate(cases):
            with self.subTest(fault=fault):
                self.set_faults(fault)
                target = os.path.join(self.tmp, "failing-%d" % n)
                self.download(target, {"dir": [], "file": [] if every else [self.tile_key("a.png")]})
                self.assert_answers(self.answer_times(3))
                self.wait_batches_done(timeout=60)
                self.assertEqual(self.downnum(), summary(0, len(self.files) if every else 1))
                self.assertEqual(names_below(target) if os.path.isdir(target) else [], [])
                # A partial file may be kept for the next try; nothing carries a final name.
                self.assertEqual([n for n in self.cached() if n.endswith(".tmp")], [])
                self.assertIn(logged, self.log())

    def test_3_failing_thumbnails_leave_icons(self):
        for fault in ("thumb:status=500", "thumb:htmlerror=502", "thumb:drop", "thumb:notjson"):
            with self.subTest(fault=fault):
                self.set_faults(fault)
                self.open_tile("album")
                self.wait("const t = document.querySelectorAll('#list_con .tile[data-kind=file]');"
                          "return t.length === 1 && t[0].classList.contains('no-thumb');")
                self.open_crumb("全部文件")
                self.assert_answers(self.answer_times(3))

    def test_4_once_the_service_recovers_every_file_arrives_whole(self):
        self.set_faults()
        target = os.path.join(self.tmp, "recovered")
        self.download(target, {"dir": [], "file": []})
        self.wait_batches_done()
        self.assertEqual(self.downnum(), summary(len(self.files)))
        self.assertEqual(saved_files(target), self.files)
        self.assert_cache_whole()


class HostileListTest(DrillClient):
    """A file list of 100,000 records with hostile folders and names beside two real files: the root
    shows them as text, the window answers while the client fetches them, and nothing leaves the cache
    folder."""

    STANDIN_OPTIONS = ["--hostile-files", "100000"]

    @classmethod
    def make_account(cls, root):
        return write_files(root, {"a.png": png_bytes(5, 4), "b.png": png_bytes(6, 4)})

    def test_the_root_shows_what_it_can_and_the_window_answers(self):
        self.login()
        self.wait("return document.querySelectorAll('#list_con .tile').length > 0 &&"
                  " !document.getElementById('list_con').classList.contains('busy');", timeout=60)
        bar, tiles, count = self.shown()
        self.assertIn("F:a.png", tiles)
        self.assertIn("D:hostile", tiles)
        self.assertEqual(self.js("return document.querySelectorAll('#list_con script, #list_con [onerror]').length;"), 0)
        self.wait_until(lambda: len(self.originals()) > 50, 60, "the prefetch to fetch the records")
        self.assert_answers(self.answer_times(8))
        # The prefetch names cached files by id alone: nothing but "<id>.tmp", its partial file and
        # the partial file's head.
        for name in self.cached():
            self.assertRegex(name, r"^\d+\.tmp(\.t(\.head)?)?$")
        self.assertEqual(os.listdir(os.path.join(self.cache, "pelicora", "files")), ["10001"])


class HostileBatchTest(DrillClient):
    """A batch of every file of a list with two cycles of hostile records: whatever would leave the
    target folder is refused and counted, everything saved lies inside it and is whole."""

    STANDIN_OPTIONS = ["--hostile-files", "22"]

    @classmethod
    def make_account(cls, root):
        return write_files(root, {"a.png": png_bytes(5, 4)})

    def test_nothing_is_written_outside_the_target(self):
        self.login()
        outer = os.path.join(self.tmp, "outer")
        target = os.path.join(outer, "target")
        os.makedirs(target)
        before_tmp = set(os.listdir("/tmp"))
        self.download(target, {"dir": [], "file": []})
        self.wait_batches_done(timeout=60)
        text = self.downnum()
        match = re.fullmatch(r"全部下载完成，下载成功：(\d+)个文件;(?:失败：(\d+)个；详情查下日志)?", text)
        self.assertIsNotNone(match, text)
        saved, failed = int(match.group(1)), int(match.group(2) or 0)
        self.assertEqual(saved + failed, 23)
        # Refused at least: the three climbing folders, the absolute one, the name holding "/", and the
        # 4 KB name the file system cannot take. (With uploads mixed, ".." and "" get the upload id in
        # front and become harmless names inside the target.)
        self.assertGreaterEqual(failed, 2 * 6)
        self.assertEqual(os.listdir(outer), ["target"])
        self.assertEqual([n for n in set(os.listdir("/tmp")) - before_tmp if "absolute-" in n], [])
        # Every hostile record serves the same picture; the first has the first id above 2^48.
        with urllib.request.urlopen(self.standin.url + "/files/original/%d" % ((1 << 48) + 1), timeout=10) as answer:
            picture = answer.read()
        found = names_below(target)
        self.assertEqual(len(found), saved)
        for name in found:
            with open(os.path.join(target, name), "rb") as source:
                self.assertIn(source.read(), (picture, self.files["a.png"]), name)
        self.assertIn("拒绝保存到目标目录之外", self.log())

if __name__ == "__main__":
    e2e_kit.run_tests()
