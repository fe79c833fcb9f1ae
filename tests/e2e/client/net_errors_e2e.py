"""End-to-end tests of failures a user can tell apart and of transfers that keep going: the real client
under Xvfb against the cloud stand-in on loopback. A certificate the client does not trust shows its own
words on the login card and is not asked again every few seconds; a large original whose connection
breaks again and again arrives whole in one session; the strip's bytes move while a slow file arrives.

Run: xvfb-run -a /usr/bin/python3 net_errors_e2e.py --bin-dir build/bin --fixture <fixture dir> --version 0.0.1
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import e2e_kit  # noqa: E402
from e2e_kit import LoginClient, saved_files, write_files  # noqa: E402
from fault_drills_e2e import DrillClient, random_bytes  # noqa: E402


class UntrustedCertificateTest(LoginClient):
    """The stand-in speaks HTTPS with a certificate of its own authority, which the client is not handed:
    the login card says the certificate is not trusted (not that the network is down), and the next try
    is minutes away, not seconds."""

    STANDIN_OPTIONS = ["--https"]
    ENV = {"VOSTREL_EXTRA_CA_FILE": None}

    def test_an_untrusted_certificate_shows_its_own_message(self):
        self.assertTrue(self.standin.url.startswith("https://"), self.standin.url)
        self.wait("return document.getElementById('qrcodetxt').getAttribute('data-state') === 'refused';",
                  timeout=30)
        self.assertTrue(self.status_text().startswith("登录服务的连接被拒绝，5 分钟后自动重试"), self.status_text())
        hint = self.text("#qr-hint")
        self.assertIn("证书不受信任", hint)
        self.assertNotIn("无法连接到登录服务", self.status_text())
        self.wait_until(lambda: "asking for a code again in 300 s (certificate)" in self.log(), 10,
                        "the slow retry in the log")
        self.assertIn("cloud request /index/pc/getLoginQrcode failed", self.log())


class RepeatedResetsTest(DrillClient):
    """The one large original's connection breaks nine times, each time a tenth further on (more breaks
    than the retry budget allows in a row): each try moves the file forward, so it arrives whole in one
    session, every try after the first a Range request."""

    RESETS = 9
    STANDIN_OPTIONS = [arg for n in range(1, RESETS + 1) for arg in ("--fault", "original:drop=%d#1" % (10 * n))]
    ENV = {"VOSTREL_RETRY_BASE_MS": "50"}

    @classmethod
    def make_account(cls, root):
        return write_files(root, {"big.mov": random_bytes(20 << 20, 7)})

    def test_a_large_file_survives_repeated_resets(self):
        self.login()
        self.wait_all_cached(timeout=120)
        self.assertEqual(list(self.cache_files().values()), [self.files["big.mov"]])
        originals = self.standin.requests("GET /files/original/")
        ranged = [line for line in originals if "range=bytes=" in line]
        self.assertEqual(len(originals), self.RESETS + 1, originals)
        self.assertEqual(len(ranged), self.RESETS, originals)
        self.assertIn("the retries count anew", self.log())
        self.assertNotIn("文件下载失败", self.log())


class SlowFileStripTest(DrillClient):
    """A batch of one large original that stalls half-way for a while: the strip's bytes show what has
    arrived of it (its first half) before the file is whole, and reach its size at the end."""

    SIZE = 12 << 20
    STANDIN_OPTIONS = ["--fault", "original:stall=12000#1"]

    @classmethod
    def make_account(cls, root):
        return write_files(root, {"slow.mov": random_bytes(cls.SIZE, 9)})

    def progress(self):
        text = self.js("return document.getElementById('down-info').getAttribute('data-progress') || 'null';")
        return json.loads(text) or {}

    def test_the_strip_moves_while_a_slow_file_arrives(self):
        self.login()
        target = os.path.join(self.tmp, "target")
        self.download(target, {"dir": [], "file": []})
        self.wait_until(lambda: self.progress().get("state") == "running" and self.progress().get("done", 0) > 0,
                        10, "bytes in flight on the strip")
        during = self.progress()
        self.assertEqual(self.cache_files(), {})  # the file is not whole yet
        self.assertLessEqual(during["done"], self.SIZE)
        detail = self.text("#down-detail")
        self.assertNotIn("0 B /", detail)
        self.wait_batches_done(timeout=60)
        self.assertEqual(saved_files(target), self.files)
        self.assertEqual(self.progress().get("done"), self.SIZE)


ARGS = None

if __name__ == "__main__":
    e2e_kit.run_tests()
