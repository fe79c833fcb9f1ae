#!/usr/bin/env python3
"""Checks that each ELF file named on the command line carries Debian's hardening, read off its headers
with readelf as Debian's hardening-check does:

  PIE            the file is position independent (type DYN; an executable also has the PIE flag)
  RELRO          a GNU_RELRO segment
  bind now       BIND_NOW in the dynamic section, so the whole relocation table can be read-only
  stack guard    it calls __stack_chk_fail (-fstack-protector-strong)
  fortify        it calls the checked forms of libc routines (__snprintf_chk, ...) (-D_FORTIFY_SOURCE=2);
                 a file whose only unchecked calls are memcpy, memmove or memset passes without: the
                 compiler emits those itself for copies whose size it cannot know at build time
  branch guard   on x86-64, its entry function begins with endbr64 (-fcf-protection). The IBT and SHSTK
                 properties of the whole file cannot be read instead: the linker keeps them only when
                 every object carries them, and Debian 12's C start files do not

Prints one line per file and check; exits 1 when any check fails.
"""
import platform
import re
import subprocess
import sys

# libc routines that _FORTIFY_SOURCE replaces with a checked form when the size is known.
FORTIFIABLE = {
    "memcpy", "memmove", "mempcpy", "memset", "strcpy", "stpcpy", "strncpy", "strcat", "strncat",
    "sprintf", "snprintf", "vsprintf", "vsnprintf", "fprintf", "printf", "vfprintf", "vprintf",
    "read", "pread", "pread64", "readlink", "readlinkat", "getcwd", "realpath", "fgets", "fread",
    "recv", "recvfrom", "poll", "ppoll", "wcscpy", "wmemcpy", "explicit_bzero", "syslog",
}


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True, text=True).stdout


def imported_functions(path):
    names = set()
    for line in readelf("--dyn-syms", path).splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[3] == "FUNC" and fields[6] == "UND":
            names.add(fields[7].split("@")[0])
    return names


def first_instruction(path, function):
    out = subprocess.run(["objdump", "-d", f"--disassemble={function}", path], check=True,
                         capture_output=True, text=True).stdout
    lines = out.split(f"<{function}>:", 1)
    if len(lines) < 2:
        return ""
    for line in lines[1].splitlines():
        fields = line.split("\t")
        if len(fields) >= 3:
            return fields[2].strip()
    return ""


def entry_function(path, is_executable):
    if is_executable:
        return "main"
    for line in subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True,
                               text=True).stdout.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] == "T":
            return fields[2]
    return ""


def checks(path):
    header = readelf("--file-header", path)
    dynamic = readelf("--dynamic", path)
    segments = readelf("--program-headers", path)
    imports = imported_functions(path)
    is_dyn = re.search(r"Type:\s+DYN", header) is not None
    is_executable = "INTERP" in segments
    flags_1 = re.search(r"\(FLAGS_1\)\s+Flags:(.*)", dynamic)
    flags = re.search(r"\(FLAGS\)\s+(.*)", dynamic)

    checked = {name for name in imports if name.startswith("__") and name.endswith("_chk")}
    bare = {name for name in imports if name in FORTIFIABLE}
    checked_bases = {name[2:-4] for name in checked}

    result = {
        "PIE": is_dyn and (not is_executable or (flags_1 is not None and "PIE" in flags_1.group(1))),
        "RELRO": "GNU_RELRO" in segments,
        "bind now": (flags is not None and "BIND_NOW" in flags.group(1))
                    or (flags_1 is not None and "NOW" in flags_1.group(1).split()),
        "stack guard": "__stack_chk_fail" in imports,
        "fortify": bool(checked) or not (bare - {"memcpy", "memmove", "memset"}),
    }
    if platform.machine() in ("x86_64", "AMD64"):
        entry = entry_function(path, is_executable)
        result["branch guard"] = bool(entry) and first_instruction(path, entry) == "endbr64"
    details = {"fortify": f"checked {sorted(checked)}, unchecked {sorted(bare - checked_bases)}"}
    return result, details


def main():
    if len(sys.argv) < 2:
        print("usage: hardening_check.py ELF...", file=sys.stderr)
        return 2
    failed = False
    for path in sys.argv[1:]:
        result, details = checks(path)
        for name, ok in result.items():
            line = f"{path}: {name}: {'yes' if ok else 'NO'}"
            if not ok and name in details:
                line += f" ({details[name]})"
            print(line)
            failed |= not ok
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
