#!/usr/bin/env python3
"""Checks every include of src/ against the libraries the build links.

The build writes its targets (folder, sources, link lines) to layers.json
(cmake/layer_map.cmake). A file belongs to the target that lists it among
its sources; a header to the library of the nearest folder above it. A
quoted include of another target's file is allowed only when the including
target links that target: directly, or through the public links of what it
links (CMake's usage requirements; a private link of a library is its own).
Two more rules: no file outside the platform libraries includes an
operating-system header, and Beast is compiled only inside brisvane_net.
Prints each breach and exits 1 when there is one.

  check_includes.py [--layers build/layers.json] [--root SRC]

The build writes absolute paths; relative ones (a test's small tree) start
at the folder of layers.json.
"""
import argparse
import json
import pathlib
import re
import sys

OS_HEADERS = re.compile(
    r"^(windows\.h|winsock2?\.h|ws2tcpip\.h|shlobj\.h|shellapi\.h|tlhelp32\.h|wininet\.h|psapi\.h|"
    r"unistd\.h|fcntl\.h|signal\.h|dlfcn\.h|pwd\.h|pthread\.h|spawn\.h|poll\.h|termios\.h|"
    r"sys/.*|netinet/.*|arpa/.*|linux/.*)$",
    re.IGNORECASE,
)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
LINK_ONLY = re.compile(r"^\$<LINK_ONLY:(.+)>$")
PLATFORM_PREFIX = "brisvane_platform"
BEAST_LIBRARY = "brisvane_net"


class Layers:
    """The targets of the build and what each may include."""

    def __init__(self, description: dict, root: pathlib.Path, base: pathlib.Path):
        self.root = root
        given_root = base / description["source_root"]
        self.targets = {}
        self.folder_library = {}
        self.source_target = {}
        for target in description["targets"]:
            name = target["name"]
            self.targets[name] = target
            folder = self._relative(given_root, base / target["folder"])
            if target["type"] == "STATIC_LIBRARY":
                self.folder_library.setdefault(folder, name)
            for source in target["sources"]:
                self.source_target.setdefault(self._relative(given_root, base / source), name)

    @staticmethod
    def _relative(root: pathlib.Path, path: pathlib.Path) -> str:
        try:
            return path.relative_to(root).as_posix()
        except ValueError:
            return "../" + path.as_posix()  # outside src/: never matched by a folder of it

    def owner(self, relative: str) -> str | None:
        """The target a file of src/ belongs to."""
        if relative in self.source_target:
            return self.source_target[relative]
        folder = pathlib.PurePosixPath(relative).parent
        while True:
            key = folder.as_posix()
            if key in self.folder_library:
                return self.folder_library[key]
            if key in ("", "."):
                return self.folder_library.get(".")
            folder = folder.parent

    def reachable(self, name: str) -> set[str]:
        """The targets whose headers `name` may include: itself, its links,
        and the public links of those, transitively."""
        seen = {name}
        pending = [entry for entry in self.targets[name]["links"] if not LINK_ONLY.match(entry)]
        while pending:
            other = pending.pop()
            if other in seen or other not in self.targets:
                continue
            seen.add(other)
            pending.extend(entry for entry in self.targets[other]["interface"] if not LINK_ONLY.match(entry))
        return seen


def breaches_of(layers: Layers) -> list[str]:
    breaches = []
    reach_cache: dict[str, set[str]] = {}
    for path in sorted(layers.root.rglob("*")):
        if path.suffix not in {".h", ".cpp"}:
            continue
        relative = path.relative_to(layers.root).as_posix()
        own = layers.owner(relative)
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            bracket, target = match.groups()
            where = f"src/{relative}:{number}"
            if bracket == '"':
                if own is None or not (layers.root / target).is_file():
                    continue
                other = layers.owner(target)
                if other is None or other == own:
                    continue
                if own not in reach_cache:
                    reach_cache[own] = layers.reachable(own)
                if other not in reach_cache[own]:
                    breaches.append(f"{where}: {own} includes {target} of {other}, which it does not link")
            else:
                if OS_HEADERS.match(target) and not (own or "").startswith(PLATFORM_PREFIX):
                    breaches.append(f"{where}: an OS header <{target}> outside the platform libraries")
                if target.startswith("boost/beast") and own != BEAST_LIBRARY:
                    breaches.append(f"{where}: Beast <{target}> outside {BEAST_LIBRARY}")
    return breaches


def main(argv: list[str]) -> int:
    here = pathlib.Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layers", type=pathlib.Path, default=here / "build" / "layers.json")
    parser.add_argument("--root", type=pathlib.Path, default=here / "src")
    options = parser.parse_args(argv)
    if not options.layers.is_file():
        print(f"{options.layers}: no map of the build's libraries; configure the build first", file=sys.stderr)
        return 2
    description = json.loads(options.layers.read_text(encoding="utf-8"))
    layers = Layers(description, options.root.resolve(), options.layers.resolve().parent)
    breaches = breaches_of(layers)
    for breach in breaches:
        print(breach)
    if breaches:
        print(f"{len(breaches)} breach(es) of the include rules", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
