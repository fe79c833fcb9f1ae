"""The demo as a newcomer starts it: ./scripts/run under strace, from the QR code to the account's
tiles and the update check, making no request off this machine: every connection and every datagram
the script and all it starts send (the client, the page's processes, the stand-in) goes to loopback or
to a local socket, and the update check reaches the local stand-in.

Run: xvfb-run -a /usr/bin/python3 demo_e2e.py --bin-dir build/bin --fixture <fixture dir> --version 0.0.1
"""

import argparse
import ipaddress
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
ARGS = None

# An address in a traced connect/sendto/sendmsg: the family and the rest of the structure.
ADDRESS = re.compile(r"\{sa_family=(AF_[A-Z0-9]+)([^}]*)\}")
INET = re.compile(r'inet_addr\("([^"]+)"\)|inet_pton\(AF_INET6, "([^"]+)"')


def off_machine(trace):
    """The traced addresses of the internet families that are not loopback."""
    found = []
    for line in trace.splitlines():
        if not re.search(r"\b(connect|sendto|sendmsg)\(", line):
            continue
        for family, rest in ADDRESS.findall(line):
            if family not in ("AF_INET", "AF_INET6"):
                continue  # local sockets (X, D-Bus, the name service cache) and netlink stay here
            for v4, v6 in INET.findall(rest):
                address = ipaddress.ip_address(v4 or v6)
                mapped = getattr(address, "ipv4_mapped", None)
                if not (address.is_loopback or (mapped is not None and mapped.is_loopback)):
                    found.append(line.strip())
    return found


def processes_running(exe):
    """Pids of the processes whose program is `exe`."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % entry).removesuffix(" (deleted)") == exe:
                pids.append(int(entry))
        except OSError:
            continue
    return pids


class DemoTest(unittest.TestCase):
    def setUp(self):
        if os.path.realpath(ARGS.bin_dir) != os.path.realpath(os.path.join(ROOT, "build", "bin")):
            self.skipTest("./scripts/run starts the client of build/bin; this tree is " + ARGS.bin_dir)
        if shutil.which("strace") is None:
            self.fail("strace is missing: ./scripts/install-deps installs it")
        probe = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("strace cannot trace here (a container without ptrace?): " + probe.stderr.strip())
        self.tmp = tempfile.mkdtemp(prefix="vostrel-demo-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def wait_for(self, what, check, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = check()
            if value:
                return value
            time.sleep(0.2)
        self.fail("timed out waiting for " + what)

    def test_the_demo_asks_nothing_off_this_machine(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("VOSTREL_") and k.lower() not in
               ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        # A user of their own for the one-client lock, the cache and the saved settings.
        for name in ("XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"):
            env[name] = os.path.join(self.tmp, name.lower())
        trace = os.path.join(self.tmp, "trace")
        output = open(os.path.join(self.tmp, "run.out"), "w+")
        run = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=connect,sendto,sendmsg", "-o", trace,
                                os.path.join(ROOT, "scripts", "run")],
                               cwd=self.tmp, env=env, stdout=output, stderr=subprocess.STDOUT,
                               start_new_session=True)
        self.addCleanup(lambda: run.poll() is None and os.killpg(run.pid, signal.SIGKILL))
        standin_log = os.path.join(ROOT, "build", "cloud-standin.log")

        def served(pattern):
            try:
                with open(standin_log) as log:
                    return re.search(pattern, log.read(), re.M)
            except OSError:
                return None

        def said():
            output.seek(0)
            return output.read()

        self.wait_for("the demo's stand-in", lambda: "Local cloud stand-in at" in said() or run.poll() is not None,
                      600)
        self.assertIsNone(run.poll(), said())
        # The code, its login confirmed by the stand-in by itself, the file list, a tile's picture and
        # the update check at the stand-in.
        for pattern in (r"^GET /index/tools/qrcode 200", r"^POST /mobile/Manage/getOssAllFile 200",
                        r"^GET /files/thumb/\d+ 200", r"^POST /no-update-server/"):
            self.wait_for(pattern, lambda: served(pattern), 120)
        client = os.path.join(os.path.realpath(ROOT), "build", "bin", "vostrel")
        pids = processes_running(client)
        self.assertTrue(pids, "no client runs from " + client)
        for pid in pids:
            os.kill(pid, signal.SIGTERM)
        # The script ends with the client (128 + SIGTERM: the client's own status, passed on).
        self.assertIn(run.wait(timeout=120), (0, 128 + signal.SIGTERM), said())
        with open(trace) as traced:
            text = traced.read()
        self.assertIn("127.0.0.1", text)  # the trace saw the client's own requests
        self.assertEqual(off_machine(text), [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--version", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
