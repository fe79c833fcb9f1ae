"""The Debian package, installed for real: builds it from the build tree with cpack, checks its contents
and runs lintian on it, installs it with dpkg, validates its menu entry and metainfo, checks `--version`,
starts the installed client as an ordinary user and as root (each from a home of its own, under its own
Xvfb) over WebDriver until the login view shows, checks that the log went to that user's state folder with
private modes, that no update was offered and that nothing was written below the program folder, then
removes the package and checks that /opt and /usr hold nothing more than before.

Also installs the build tree with `cmake --install --prefix /usr` into a DESTDIR folder and checks that its
launcher starts the client.

Needs root (dpkg): run as anyone else it reports a skip (exit code 77). Never waits on a locked dpkg: dpkg
refuses at once, and every step has a time limit.

Run: /usr/bin/python3 package_test.py --build-dir build
"""

import argparse
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import e2e_kit  # noqa: E402 - read now, while its folder is readable for the child that drops root
from e2e_kit import day_log, read_text, report_files, scaled  # noqa: E402

SKIP = 77
PACKAGE = "vostrel"
APP_ID = "example.pelicora.vostrel"
INSTALL_DIR = "/opt/pelicora/vostrel"
LAUNCHER = "/usr/bin/vostrel"
# The ordinary user the client runs as: nobody, the one unprivileged account every Debian system has.
USER_ID = 65534
GROUP_ID = 65534
ROOT_ID = 0
CLIENT_DEADLINE = 60
MARKER = INSTALL_DIR + "/package-managed"
DOC_DIR = "/usr/share/doc/" + PACKAGE
# lintian's findings that a vendor's package under /opt always has, and why they stay:
#   dir-or-file-in-opt: the program folder is /opt/pelicora/vostrel, as the vendor's packages are laid out;
# Any other error fails the test.
#   relative-symlink: the launcher /usr/bin/vostrel leads to the program by a relative link, so that the same
#   install rules give a working launcher in a DESTDIR tree (cmake --install) as on the system.
LINTIAN_ACCEPTED = {
    "dir-or-file-in-opt",
    "relative-symlink",
}


class Failure(Exception):
    pass


def run(command, timeout, what):
    """Runs `command`, returns its output; fails with `what`, the command and its output."""
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    except FileNotFoundError:
        raise Failure("%s: %s is not installed (./scripts/install-deps installs it)" % (what, command[0]))
    except subprocess.TimeoutExpired:
        raise Failure("%s: %s did not end within %d s" % (what, " ".join(command), timeout))
    if done.returncode != 0:
        output = (done.stdout + done.stderr).strip()
        hint = ""
        if command[0] == "dpkg" and "lock" in output:
            hint = "\n(dpkg is locked by another process: wait for it to end and run the test again)"
        elif command[0] == "dpkg" and "dependency problems" in output:
            hint = "\n(the runtime dependencies are missing: ./scripts/install-deps installs them)"
        raise Failure("%s: %s failed with exit code %d:\n%s%s" % (what, " ".join(command), done.returncode,
                                                                 output, hint))
    return done.stdout


# The system's own caches, which dpkg triggers (of desktop-file-utils, gtk-update-icon-cache) rebuild after
# any package adds or removes menu entries or icons, and Python's compiled modules, which a test running
# meanwhile may leave: none of them is a file of the package.
SYSTEM_CACHES = ("mimeinfo.cache", "icon-theme.cache")


def tree(top):
    """Every path under `top`, not following links, but the system's caches."""
    paths = set()
    for folder, dirs, files in os.walk(top):
        if "__pycache__" in dirs:
            dirs.remove("__pycache__")
        paths.update(os.path.join(folder, name) for name in dirs + files if name not in SYSTEM_CACHES)
    return paths


def installed(package):
    """True while dpkg holds any of the package's files (installed, unpacked or half-done)."""
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True,
                          timeout=30)
    state = done.stdout.split()
    return done.returncode == 0 and bool(state) and state[-1] not in ("not-installed", "config-files")


def owned_by_other(path):
    """True when another package holds `path`: one installed meanwhile by something else on the machine."""
    done = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True, timeout=30)
    return done.returncode == 0 and not done.stdout.startswith(PACKAGE + ":")


def build_package(build_dir, out_dir):
    run(["cpack", "-G", "DEB", "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", out_dir], 120,
        "building the package")
    debs = glob.glob(os.path.join(out_dir, PACKAGE + "_*_amd64.deb"))
    if len(debs) != 1:
        raise Failure("cpack made %s in %s, not one %s_<version>_amd64.deb" % (os.listdir(out_dir), out_dir, PACKAGE))
    return debs[0]


def check_package_fields(deb):
    depends = run(["dpkg-deb", "-f", deb, "Depends"], 30, "reading the package")
    # From dpkg-shlibdeps (the libraries the programs link) and the WebKitGTK runtime named by hand.
    for needed in ("libwebkit2gtk-4.1-0", "libcurl4", "libc6"):
        if needed not in depends:
            raise Failure("the package does not depend on %s: Depends: %s" % (needed, depends))
    listing = run(["dpkg-deb", "-c", deb], 30, "listing the package")
    for path in (INSTALL_DIR + "/vostrel", INSTALL_DIR + "/vostrel-webext.so", MARKER,
                 INSTALL_DIR + "/source/main.html", LAUNCHER, "/usr/share/applications/%s.desktop" % APP_ID,
                 "/usr/share/metainfo/%s.metainfo.xml" % APP_ID,
                 "/usr/share/icons/hicolor/scalable/apps/%s.svg" % APP_ID,
                 "/usr/share/icons/hicolor/48x48/apps/%s.png" % APP_ID,
                 "/usr/share/man/man1/vostrel.1.gz", DOC_DIR + "/copyright", DOC_DIR + "/changelog.gz"):
        if " ." + path not in listing:
            raise Failure("the package lacks %s:\n%s" % (path, listing))
    # The package manager updates an installed copy: the updater is not part of it.
    if " ." + INSTALL_DIR + "/update" in listing:
        raise Failure("the package carries the updater:\n%s" % listing)
    # The system's folders are not the package's.
    for folder in ("./opt/", "./usr/bin/"):
        if any(line.split()[-1] == folder for line in listing.splitlines() if line.strip()):
            raise Failure("the package has an entry for the system's folder %s:\n%s" % (folder, listing))


def check_lintian(deb):
    """lintian finds no error but those every vendor package under /opt has."""
    done = subprocess.run(["lintian", "--no-tag-display-limit", deb], capture_output=True, text=True, timeout=300)
    errors = [line for line in done.stdout.splitlines() if line.startswith("E: ")]
    unexpected = [line for line in errors if line.split(":")[2].split()[0] not in LINTIAN_ACCEPTED]
    if unexpected:
        raise Failure("lintian found errors:\n  " + "\n  ".join(unexpected))
    return len(errors)


def check_version(launcher, deb):
    """`launcher --version` prints the package's version and starts no window."""
    version = run(["dpkg-deb", "-f", deb, "Version"], 30, "reading the package's version").strip()
    out = run([launcher, "--version"], 30, "asking %s its version" % launcher)
    if out != "%s %s\n" % (PACKAGE, version):
        raise Failure("%s --version printed %r, not the package's version %s" % (launcher, out, version))


def check_installed_files():
    run(["desktop-file-validate", "/usr/share/applications/%s.desktop" % APP_ID], 30, "the menu entry")
    run(["appstreamcli", "validate", "--no-net", "/usr/share/metainfo/%s.metainfo.xml" % APP_ID], 60,
        "the AppStream metainfo")
    if os.path.realpath(LAUNCHER) != INSTALL_DIR + "/vostrel":
        raise Failure("%s leads to %s, not to the installed program" % (LAUNCHER, os.path.realpath(LAUNCHER)))
    info = os.stat(INSTALL_DIR)
    if info.st_uid != 0 or info.st_mode & 0o022:
        raise Failure("%s is writable by others than root (mode %o)" % (INSTALL_DIR, info.st_mode & 0o7777))


def user_place(top, uid, gid):
    """A user's home and XDG folders under `top`, owned by that user."""
    home = os.path.join(top, "home")
    places = {
        "HOME": home,
        "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_RUNTIME_DIR": os.path.join(top, "run"),
    }
    os.makedirs(top)
    for path in [home, places["XDG_RUNTIME_DIR"]] + [places[k] for k in ("XDG_CACHE_HOME", "XDG_CONFIG_HOME")]:
        os.makedirs(path, exist_ok=True)
    for folder, dirs, files in os.walk(top):
        for name in [folder] + [os.path.join(folder, d) for d in dirs]:
            os.chown(name, uid, gid)
    os.chmod(places["XDG_RUNTIME_DIR"], 0o700)
    return places


def start_xvfb():
    """A private X server; returns (process, display)."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
                               "1280x1024x24"], pass_fds=[write_end], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.time() + 20
    while not number.endswith(b"\n"):
        if time.time() > deadline or server.poll() is not None:
            server.kill()
            raise Failure("Xvfb did not start")
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    return server, ":" + number.decode().strip()


def check_private(path, mode):
    info = os.lstat(path)
    if info.st_mode & 0o777 != mode or info.st_uid != os.geteuid():
        raise Failure("%s has mode %o and owner %d, not %o and %d" % (path, info.st_mode & 0o777, info.st_uid,
                                                                       mode, os.geteuid()))


def client_as_user(places, driver_dir, uid, gid):
    """In the child: becomes the user `uid` and drives the installed client to its login view."""
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)
    home = places["HOME"]
    os.chdir(home)
    for key in list(os.environ):
        if key.startswith("XDG_") or key.startswith("VOSTREL_"):
            del os.environ[key]
    os.environ.update(places)
    # A cloud address nobody answers: the login view shows all the same, and no request leaves the machine.
    os.environ["VOSTREL_CLOUD_URL"] = "http://127.0.0.1:9"
    os.environ["VOSTREL_UPDATE_URL"] = "http://127.0.0.1:9"
    server, display = start_xvfb()
    os.environ["DISPLAY"] = display
    os.environ.pop("XAUTHORITY", None)
    driver = None
    log = day_log(os.path.join(places["XDG_STATE_HOME"], "pelicora", "logs"))
    try:
        driver = e2e_kit.start_driver(LAUNCHER, driver_dir)
        shown = driver.wait_for("const v = document.getElementById('login');"
                                "return !!v && getComputedStyle(v).display !== 'none';", timeout=15)
        if not shown:
            raise Failure("the login view did not show")
        # The update check runs a moment after the start; from the package's folder it only logs.
        e2e_kit.wait_until(lambda: "update check skipped" in read_text(log), 20, step=0.2)
        if "update check skipped" not in read_text(log):
            raise Failure("the user's log %s does not tell that the update check was skipped:\n%s"
                          % (log, read_text(log)))
        if os.path.exists(os.path.join(INSTALL_DIR, "logs")):
            raise Failure("the client wrote a log into the package's folder")
        # The log names the customer's files: it is the user's alone.
        check_private(os.path.dirname(log), 0o700)
        check_private(log, 0o600)
        if "readyUpdate" in read_text(log) or "检查升级" in read_text(log):
            raise Failure("the installed client ran an update check:\n%s" % read_text(log))
    except BaseException:
        report_files([os.path.join(driver_dir, "webdriver.log"), os.path.join(driver_dir, "webdriver-2.log"), log])
        raise
    finally:
        if driver is not None:
            driver.quit()
        server.terminate()
        server.wait(10)


def run_client(places, driver_dir, uid, gid):
    """Runs client_as_user in a child process of its own process group, killed whole at the deadline."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setpgid(0, 0)
            client_as_user(places, driver_dir, uid, gid)
            code = 0
        except Failure as error:
            sys.stderr.write("FAILED: %s\n" % error)
        except BaseException:  # noqa: BLE001 - reported, then the child ends
            traceback.print_exc()
        finally:
            sys.stderr.flush()
            os._exit(code)
    deadline = time.time() + scaled(CLIENT_DEADLINE)
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.time() > deadline:
            os.killpg(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise Failure("the installed client did not reach its login view within %d s" % scaled(CLIENT_DEADLINE))
        time.sleep(0.2)
    try:
        os.killpg(pid, signal.SIGKILL)  # whatever the child left behind (a client, a driver)
    except ProcessLookupError:
        pass
    if os.waitstatus_to_exitcode(status) != 0:
        raise Failure("the installed client, run as the user %d, failed (see above)" % uid)


def check_prefix_install(build_dir, stage):
    """`DESTDIR=stage cmake --install build --prefix /usr` gives a tree whose launcher starts the client."""
    environment = dict(os.environ, DESTDIR=stage)
    done = subprocess.run(["cmake", "--install", build_dir, "--prefix", "/usr"], capture_output=True, text=True,
                          timeout=120, env=environment)
    if done.returncode != 0:
        raise Failure("cmake --install failed:\n" + done.stdout + done.stderr)
    launcher = os.path.join(stage, "usr", "bin", "vostrel")
    target = os.readlink(launcher)
    if os.path.isabs(target):
        raise Failure("the launcher %s is an absolute link to %s" % (launcher, target))
    program = os.path.realpath(launcher)
    if not program.startswith(stage + "/") or not os.path.isfile(program):
        raise Failure("the launcher %s leads to %s, outside the tree" % (launcher, program))
    for beside in ("source/main.html", "vostrel-webext.so", "package-managed"):
        if not os.path.exists(os.path.join(os.path.dirname(program), beside)):
            raise Failure("the installed tree lacks %s beside %s" % (beside, program))
    out = run([launcher, "--version"], 30, "starting the staged launcher")
    if not out.startswith(PACKAGE + " "):
        raise Failure("the staged launcher printed %r" % out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: installing the package needs root (dpkg -i)")
        return SKIP
    if installed(PACKAGE) or os.path.exists(INSTALL_DIR):
        raise Failure("%s is already installed on this machine (%s): remove it first (dpkg -r %s)"
                      % (PACKAGE, INSTALL_DIR, PACKAGE))
    top = tempfile.mkdtemp(prefix="vostrel-package-")
    os.chmod(top, 0o755)  # the ordinary user reaches its home below it
    try:
        start = time.time()
        deb = build_package(args.build_dir, os.path.join(top, "out"))
        check_package_fields(deb)
        print("built %s in %.1f s" % (os.path.basename(deb), time.time() - start), flush=True)
        # Made again, a second later, the package is the same bytes: its times are the changelog's date.
        time.sleep(1.1)
        again = build_package(args.build_dir, os.path.join(top, "again"))
        with open(deb, "rb") as first, open(again, "rb") as second:
            if first.read() != second.read():
                raise Failure("the package differs from build to build: %s and %s" % (deb, again))
        print("built again: the same bytes", flush=True)
        accepted = check_lintian(deb)
        print("lintian: no errors but the %d accepted for a package under /opt" % accepted, flush=True)
        check_prefix_install(args.build_dir, os.path.join(top, "stage"))
        print("cmake --install --prefix /usr into a DESTDIR tree gives a working launcher", flush=True)
        before = tree("/opt") | tree("/usr")
        try:
            run(["dpkg", "-i", deb], 90, "installing the package")
            check_installed_files()
            check_version(LAUNCHER, deb)
            program_files = tree(INSTALL_DIR)
            for who, uid, gid in (("an ordinary user", USER_ID, GROUP_ID), ("root", ROOT_ID, ROOT_ID)):
                places = user_place(os.path.join(top, "user-%d" % uid), uid, gid)
                driver_dir = os.path.join(top, "driver-%d" % uid)
                os.makedirs(driver_dir)
                # start_driver checks the page whole when the folder it is given holds the page: it is the
                # installed one.
                os.symlink(os.path.join(INSTALL_DIR, "source"), os.path.join(driver_dir, "source"))
                os.chown(driver_dir, uid, gid)
                run_client(places, driver_dir, uid, gid)
                written = sorted(tree(INSTALL_DIR) - program_files)
                if written:
                    raise Failure("the installed client, run as %s, wrote into its program folder:\n  %s"
                                  % (who, "\n  ".join(written)))
                print("the installed client reached its login view as %s" % who, flush=True)
        finally:
            if installed(PACKAGE):
                run(["dpkg", "-r", PACKAGE], 90, "removing the package (it is still installed)")
        left = sorted(path for path in (tree("/opt") | tree("/usr")) - before if not owned_by_other(path))
        if left:
            raise Failure("removing the package left behind:\n  " + "\n  ".join(left[:50]))
        if installed(PACKAGE):
            raise Failure("dpkg still lists %s after removing it" % PACKAGE)
        print("installed, ran and removed cleanly in %.1f s" % (time.time() - start))
        return 0
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as error:
        sys.stderr.write("FAILED: %s\n" % error)
        sys.exit(1)
