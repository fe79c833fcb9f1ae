#!/usr/bin/env python3
"""Configures the packager's build (the product alone, as the README gives it) with the flags
dpkg-buildflags exports, and checks the compile lines it would run: every one carries the packager's
CPPFLAGS (-D_FORTIFY_SOURCE at the packager's level, -Wdate-time), and none adds a second, different
_FORTIFY_SOURCE level. Nothing is built; configuring takes a second.

Usage: packager_flags_check.py SOURCE_DIR SCRATCH_DIR
"""
import json
import os
import shutil
import subprocess
import sys


def main():
    source, scratch = sys.argv[1], sys.argv[2]
    shutil.rmtree(scratch, ignore_errors=True)
    env = dict(os.environ)
    # What `eval "$(dpkg-buildflags --export=sh)"` sets on Debian 12, with a level of 3 so that the
    # packager's level is told apart from the one the project would add itself.
    env.update({
        "CPPFLAGS": "-Wdate-time -D_FORTIFY_SOURCE=3",
        "CFLAGS": "-g -O2 -fstack-protector-strong -Wformat -Werror=format-security",
        "CXXFLAGS": "-g -O2 -fstack-protector-strong -Wformat -Werror=format-security",
        "LDFLAGS": "-Wl,-z,relro",
    })
    subprocess.run(
        ["cmake", "-S", source, "-B", scratch, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", "-DVOSTREL_BUILD_TESTS=OFF", "-DVOSTREL_BUILD_BENCH=OFF",
         "-DVOSTREL_BUILD_STANDIN=OFF", "-DVOSTREL_WERROR=OFF"],
        check=True, env=env, stdout=subprocess.DEVNULL)
    with open(os.path.join(scratch, "compile_commands.json"), encoding="utf-8") as file:
        commands = json.load(file)
    failures = []
    for entry in commands:
        line = entry["command"]
        levels = {word for word in line.split() if word.startswith("-D_FORTIFY_SOURCE")}
        if levels != {"-D_FORTIFY_SOURCE=3"} or "-Wdate-time" not in line.split():
            failures.append(f"{entry['file']}: fortify flags {sorted(levels)}; -Wdate-time "
                            f"{'present' if '-Wdate-time' in line.split() else 'missing'}")
    shutil.rmtree(scratch, ignore_errors=True)
    if not commands:
        print("no compile lines")
        return 1
    for failure in failures:
        print(failure)
    print(f"{len(commands) - len(failures)} of {len(commands)} compile lines carry the packager's CPPFLAGS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
