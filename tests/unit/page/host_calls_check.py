#!/usr/bin/python3
"""Every call the page's script makes into the client names a function the client offers.

The page reaches the client through window.host: hostCall('NAME', ...), or host.NAME(...) on the object
hostReady() gives, or window.host.NAME(...). A name the client does not offer only fails when that
path of the page runs, so this reads source/js/main.js and checks each name against the client's
script functions (client/script_functions.txt) and the engine's own (the fixed.NAME members of the shim
in client/engine/webkit/page_script.cpp).

Usage: host_calls_check.py [--root REPOSITORY]. Exit code 0 when every name is offered.
"""
import argparse
import os
import re
import sys


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def offered_names(root):
    listed = [line.strip() for line in read(os.path.join(root, "client", "script_functions.txt")).splitlines()
              if line.strip() and not line.startswith("#")]
    shim = read(os.path.join(root, "client", "engine", "webkit", "page_script.cpp"))
    engine_own = re.findall(r"\bfixed\.([A-Za-z_$][\w$]*)\s*=", shim)
    return set(listed), set(engine_own)


def called_names(script):
    """(name, line) of every host call in the script."""
    patterns = [
        r"\bhostCall\(\s*['\"]([^'\"]+)['\"]",                       # hostCall('name', ...)
        r"\bwindow\.host\.([A-Za-z_$][\w$]*)\s*\(",                   # window.host.name(...)
        r"\bh\.([A-Za-z_$][\w$]*)\s*\(",                              # h.name(...) on hostReady()'s object
        r"typeof\s+(?:window\.host|h)\.([A-Za-z_$][\w$]*)\s*[!=]==",  # typeof h.name !== 'function'
    ]
    calls = []
    for number, line in enumerate(script.splitlines(), start=1):
        if line.lstrip().startswith(("//", "/*", "*")):
            continue  # comments name no call
        for pattern in patterns:
            calls.extend((name, number) for name in re.findall(pattern, line))
    return calls


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
    root = ap.parse_args().root
    listed, engine_own = offered_names(root)
    if len(listed) < 15 or not engine_own:  # the fifteen of the contract, and any added after them
        print(f"could not read the offered names: {len(listed)} script functions, engine's own {sorted(engine_own)}")
        return 1
    calls = called_names(read(os.path.join(root, "source", "js", "main.js")))
    unknown = [(name, line) for name, line in calls if name not in listed and name not in engine_own]
    for name, line in unknown:
        print(f"source/js/main.js:{line}: the page calls {name}, which the client does not offer")
    if not calls:
        print("no host calls found in source/js/main.js: the patterns no longer match the script")
        return 1
    print(f"{len(calls)} host calls checked, {len(set(n for n, _ in calls))} names, "
          f"{len(unknown)} unknown")
    return 1 if unknown else 0


if __name__ == "__main__":
    sys.exit(main())
