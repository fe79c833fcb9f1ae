"""End-to-end tests of the update chain: the real client under Xvfb, driven over WebDriver, with the real
updater (or small stand-in scripts in its place) beside it in a private copy of the program folder, and
the local update stand-in (standin/update_standin.py) on loopback.

Run: xvfb-run -a /usr/bin/python3 update_e2e.py --bin-dir build/bin --fixture <client fixture dir>
         --version 0.0.1 --app-code 1000000001 --api-id 0123456789abc
"""

import contextlib
import hashlib
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "kit"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "standin"))

import e2e_kit  # noqa: E402
from e2e_kit import (call_host, log_text, patched_env, read_text, report_logs, start_driver,  # noqa: E402
                     today_log, wait_until, wrapper_script)
import update_standin  # noqa: E402

ARGS = None

CHECK_ERROR = "检查升级时出现错误："
START_FAILED = "启动升级失败，请结结束程序后重新运行。"
NOTICE_SHOWN = "const n = document.getElementById('update-notice'); return !!n && !n.hidden;"
PAGE_SCRIPT_UP = "return typeof window.readyUpdate === 'function' && !!window.host;"


def processes_of(program):
    """Ids of the running processes whose program file is `program`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % entry)
        except OSError:
            continue
        if exe in (program, program + " (deleted)"):
            found.append(int(entry))
    return found


def end_processes(pids):
    for pid in pids:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGTERM)
    if not wait_until(lambda: not any(os.path.exists("/proc/%d" % pid) for pid in pids), 10):
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


@contextlib.contextmanager
def started_in(folder, env):
    """Runs the block with `folder` as the working folder and `env` added to the environment, as the
    WebDriver and through it the client inherit them."""
    old_cwd = os.getcwd()
    os.chdir(folder)
    try:
        with patched_env(**env):
            yield
    finally:
        os.chdir(old_cwd)


def program_dir():
    """A private program folder with the client, its extension and page, and the real updater."""
    root, _ = e2e_kit.make_program_dir()
    root = os.path.realpath(root)  # as the system reports the working folder
    shutil.copy2(os.path.join(ARGS.bin_dir, "update"), root)
    return root


def write_program(path, text):
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, 0o755)


class UpdateChainTest(unittest.TestCase):
    """The whole chain: check, notice, install click, the client ends, the updater installs and starts it
    again, and the new client puts the new updater in place and shows the new page."""

    def setUp(self):
        self.temp = tempfile.mkdtemp(prefix="vostrel-update-e2e-")
        self.root = program_dir()
        self.cache = os.path.join(self.temp, "cache")
        self.elsewhere = os.path.join(self.temp, "elsewhere")
        os.makedirs(self.elsewhere)
        self.token = uuid.uuid4().hex
        # The new page carries a mark, and an image that is not there: the new client asks the client's
        # loader for it, which logs it. The new updater is the real one with a mark appended (a program
        # runs the same with bytes after its end).
        self.probe = "file://source/img/update-mark-%s.png" % self.token
        page_html = '<div id="update-mark">%s</div><img src="%s" alt="" hidden>' % (self.token, self.probe)
        with open(os.path.join(self.root, "update"), "rb") as source:
            self.new_updater = source.read() + b"\n# new updater " + self.token.encode() + b"\n"
        package = update_standin.make_package(
            self.root, page_html, {"update": self.new_updater})
        self.server = update_standin.UpdateServer(package).start()
        self.driver = None

    def tearDown(self):
        if self.driver is not None:
            self.driver.quit()
        end_processes(processes_of(os.path.join(self.root, "vostrel")))
        self.server.stop()
        report_logs(self.root)
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.temp, ignore_errors=True)

    def env(self):
        return {"XDG_CACHE_HOME": self.cache, "VOSTREL_UPDATE_URL": self.server.url}

    def run_chain(self, start_folder):
        root = self.root
        with started_in(start_folder, self.env()):
            self.driver = start_driver(wrapper_script(root), root)
        self.assertTrue(self.driver.wait_for(PAGE_SCRIPT_UP, timeout=20), "the page's script did not come up")
        self.assertTrue(self.driver.wait_for(NOTICE_SHOWN, timeout=30), "no update notice")
        # One signed check from the client's updater, with the client's values; the package fetched once.
        self.assertEqual(self.server.check_count(), 1)
        check = self.server.checks[0]
        self.assertEqual(check["path"], "/api/" + ARGS.api_id)
        self.assertEqual(check["form"], {"app_code": ARGS.app_code, "version": ARGS.version})
        self.assertTrue(check["signed"])
        self.assertEqual(self.server.downloads, 1)
        package_file = os.path.join(self.cache, "pelicoraupdatetmp", hashlib.md5(root.encode()).hexdigest())
        self.assertTrue(os.path.isfile(package_file), "the package is keyed to the program folder")
        self.server.offering = False  # from now on the server knows of no newer version

        # Clicked a moment after the script returns: the client ends at once, and the driver's answer to a
        # script still running then would be an error.
        self.driver.script("setTimeout(() => document.getElementById('update-install').click(), 200);")
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(root, "exit-code.txt")), 15),
                        "the client did not end")
        self.assertEqual(read_text(os.path.join(root, "exit-code.txt")).strip(), "0")
        self.driver.quit()
        self.driver = None

        # The updater installs and starts the client again; the new client copies the new updater over
        # the old one and runs it for its own check.
        self.assertTrue(wait_until(lambda: self.server.check_count() >= 2, 40),
                        "the client was not started again, or it ran no check")
        with open(os.path.join(root, "update"), "rb") as source:
            self.assertEqual(source.read(), self.new_updater)
        self.assertTrue(os.access(os.path.join(root, "update"), os.X_OK))
        with open(os.path.join(root, "update.tmp"), "rb") as source:
            self.assertEqual(source.read(), self.new_updater)
        self.assertIn(self.token, read_text(os.path.join(root, "source", "main.html")))
        probe_line = "open local file fail:" + os.path.join(root, "source", "img", "update-mark-%s.png" % self.token)
        self.assertTrue(wait_until(lambda: probe_line in read_text(today_log(root)), 20),
                        "the new client did not show the new page")
        clients = processes_of(os.path.join(root, "vostrel"))
        self.assertEqual(len(clients), 1)
        self.assertEqual(os.readlink("/proc/%d/cwd" % clients[0]), root)
        log = read_text(today_log(root))
        self.assertNotIn("拷贝升级工具失败", log)
        self.assertNotIn(CHECK_ERROR, log)
        end_processes(clients)

        # A client started afresh shows the new page, and no notice: the server knows of no newer version.
        with started_in(start_folder, self.env()):
            self.driver = start_driver(os.path.join(root, "vostrel"), root)
        self.assertTrue(self.driver.wait_for(
            "const m = document.getElementById('update-mark'); return !!m && m.textContent === arguments[0];",
            self.token, timeout=20))
        self.assertTrue(wait_until(lambda: self.server.check_count() >= 3, 20))
        time.sleep(1)
        self.assertFalse(self.driver.script(NOTICE_SHOWN))

    def test_update_installs_into_the_program_folder(self):
        self.run_chain(self.root)

    def test_update_from_another_working_folder_still_reaches_the_program_folder(self):
        self.run_chain(self.elsewhere)
        self.assertEqual(os.listdir(self.elsewhere), [], "nothing is written to the folder started from")
        key = hashlib.md5(self.root.encode()).hexdigest()
        self.assertEqual(sorted(os.listdir(os.path.join(self.cache, "pelicoraupdatetmp"))), [key, key + "_unpack"])


class StandInUpdaterTest(unittest.TestCase):
    """Stand-in scripts in the updater's place: what the client does with each kind of answer."""

    def start_client(self, updater_body):
        """A client whose folder holds `updater_body` as `update` (none when None); the script records its
        working folder and arguments in "seen" before it answers."""
        root = program_dir()
        self.addCleanup(shutil.rmtree, root, True)
        self.addCleanup(report_logs, root)
        os.remove(os.path.join(root, "update"))
        if updater_body is not None:
            write_program(os.path.join(root, "update"),
                          "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$@\" > \"$(dirname \"$0\")/seen.part\"\n"
                          "mv \"$(dirname \"$0\")/seen.part\" \"$(dirname \"$0\")/seen\"\n" + updater_body)
        with started_in(root, {"VOSTREL_UPDATE_URL": "http://127.0.0.1:1"}):
            driver = start_driver(wrapper_script(root), root)
        self.addCleanup(driver.quit)
        self.assertTrue(driver.wait_for(PAGE_SCRIPT_UP, timeout=20), "the page's script did not come up")
        return root, driver

    def test_answers_that_are_logged_or_ignored(self):
        cases = [
            # label, updater body, expected log message (None: nothing logged)
            ("error line", "echo 'ERROR:tmp file is not exist'\nexit 1\n",
             CHECK_ERROR + "ERROR:tmp file is not exist\n"),
            ("error on standard error", "echo 'ERROR:written to stderr' >&2\nexit 1\n",
             CHECK_ERROR + "ERROR:written to stderr\n"),
            ("nothing", "exit 0\n", None),
        ]
        for label, body, expected in cases:
            with self.subTest(label):
                root, driver = self.start_client(body)
                seen_path = os.path.join(root, "seen")
                self.assertTrue(wait_until(lambda: os.path.exists(seen_path), 20), "the updater did not run")
                seen = read_text(seen_path).splitlines()
                self.assertEqual(seen[:5], [root, "checkupdatedown", ARGS.app_code, ARGS.version, ARGS.api_id])
                secret = seen[5]
                self.assertRegex(secret, r"^[A-Za-z]{32}$")
                if expected is not None:
                    self.assertTrue(wait_until(lambda: expected in log_text(root), 10), log_text(root))
                time.sleep(1.5)  # time enough for a wrong readyUpdate
                self.assertFalse(driver.script(NOTICE_SHOWN))
                if expected is None:
                    self.assertNotIn(CHECK_ERROR, read_text(today_log(root)))
                page = driver.script("return document.documentElement.outerHTML;")
                for where, text in (("log", read_text(today_log(root))), ("page", page),
                                    ("output", read_text(os.path.join(root, "stdout.txt")))):
                    self.assertNotIn(secret, text, "the secret reached the " + where)

    def test_install_without_an_updater_alerts_and_the_client_stays(self):
        root, driver = self.start_client(None)
        time.sleep(1.5)  # the check found no updater: silence
        self.assertFalse(driver.script(NOTICE_SHOWN))
        driver.script("window.readyUpdate();")
        self.assertTrue(driver.wait_for(NOTICE_SHOWN))
        driver.script("document.getElementById('update-install').click();")
        self.assertTrue(driver.wait_for(
            "const d = document.getElementById('dialog');"
            "return !d.hidden && document.getElementById('dialog-text').textContent.startsWith(arguments[0]);",
            START_FAILED, timeout=10), driver.script("return document.getElementById('dialog-text').textContent;"))
        text = driver.script("return document.getElementById('dialog-text').textContent;")
        self.assertGreater(len(text), len(START_FAILED), "the reason follows the message")
        time.sleep(1)
        self.assertFalse(os.path.exists(os.path.join(root, "exit-code.txt")), "the client ended")
        self.assertEqual(call_host(driver, "getDownStatus"), {"ok": 0})
        self.assertTrue(driver.wait_for(
            "return !document.getElementById('update-install').disabled;"), "the install button stays usable")
        self.assertNotIn(CHECK_ERROR, read_text(today_log(root)))


if __name__ == "__main__":
    e2e_kit.run_tests(extra=("--app-code", "--api-id"))
