#!/usr/bin/env python3
"""Checks the direction of use between the layers of src/.

A unit never includes one that is built after it: platform, then core, then
core/async, then net, harvest, engine, the batch harness (src/harvest/
tester_batch.*, which runs engines), supervision, app, ui. No file outside
src/platform/ includes an operating-system header, and Beast is compiled
only inside src/net/. Prints each breach and exits 1 when there is one.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent / "src"
LAYERS = ["platform", "core", "core/async", "net", "harvest", "engine", "harvest/tester_batch", "supervision", "app", "ui"]
OS_HEADERS = re.compile(
    r"^(windows\.h|winsock2?\.h|ws2tcpip\.h|shlobj\.h|shellapi\.h|tlhelp32\.h|wininet\.h|psapi\.h|"
    r"unistd\.h|fcntl\.h|signal\.h|dlfcn\.h|pwd\.h|pthread\.h|spawn\.h|poll\.h|termios\.h|"
    r"sys/.*|netinet/.*|arpa/.*|linux/.*)$",
    re.IGNORECASE,
)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(relative: str) -> int | None:
    best = None
    for index, name in enumerate(LAYERS):
        if relative == name or relative.startswith(name + "/") or relative.startswith(name + "."):
            if best is None or len(LAYERS[best]) < len(name):
                best = index
    return best


def main() -> int:
    breaches = []
    for path in sorted(ROOT.rglob("*")):
        if path.suffix not in {".h", ".cpp"}:
            continue
        relative = path.relative_to(ROOT).as_posix()
        own = layer_of(relative)
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            bracket, target = match.groups()
            where = f"src/{relative}:{number}"
            if bracket == '"':
                other = layer_of(target)
                if own is not None and other is not None and other > own:
                    breaches.append(f"{where}: {LAYERS[own]} includes {target}, of the later layer {LAYERS[other]}")
            else:
                if OS_HEADERS.match(target) and not relative.startswith("platform/"):
                    breaches.append(f"{where}: an OS header <{target}> outside src/platform/")
                if target.startswith("boost/beast") and not relative.startswith("net/"):
                    breaches.append(f"{where}: Beast <{target}> outside src/net/")
    for breach in breaches:
        print(breach)
    if breaches:
        print(f"{len(breaches)} breach(es) of the include rules", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
