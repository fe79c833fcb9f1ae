#!/usr/bin/python3
"""Every call the page's script makes into the client names a function the client offers.

The page reaches the client through window.host: hostCall('NAME', ...), or host.NAME(...) on the object
hostReady() gives, or window.host.NAME(...). A name the client does not offer only fails when that
path of the page runs, so this reads the page's script as the window loads it (the module
source/js/main.js and every module it imports, and they import) and checks each name against the
client's script functions (client/script_functions.txt) and the engine's own (the fixed.NAME members of
the shim in client/engine/webkit/page_script.cpp).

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


# A static import of another module of the page: import ... from './NAME.js'; or import './NAME.js';
IMPORT = re.compile(r"""^\s*import\s+(?:[^'"]*?\sfrom\s+)?['"](\./[^'"]+)['"]""", re.M)


def page_modules(root):
    """{path relative to the root: text} of the page's entry module and every module it reaches."""
    entry = os.path.join("source", "js", "main.js")
    modules = {}
    waiting = [entry]
    while waiting:
        name = waiting.pop()
        if name in modules:
            continue
        modules[name] = read(os.path.join(root, name))
        for target in IMPORT.findall(modules[name]):
            waiting.append(os.path.normpath(os.path.join(os.path.dirname(name), target)))
    return modules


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
    modules = page_modules(root)
    calls = [(module, name, line) for module, text in sorted(modules.items()) for name, line in called_names(text)]
    unknown = [(module, name, line) for module, name, line in calls if name not in listed and name not in engine_own]
    for module, name, line in unknown:
        print(f"{module}:{line}: the page calls {name}, which the client does not offer")
    if not calls:
        print(f"no host calls found in {', '.join(sorted(modules))}: the patterns no longer match the script")
        return 1
    print(f"{len(calls)} host calls checked in {len(modules)} modules, {len(set(n for _, n, _ in calls))} names, "
          f"{len(unknown)} unknown")
    return 1 if unknown else 0


if __name__ == "__main__":
    sys.exit(main())
