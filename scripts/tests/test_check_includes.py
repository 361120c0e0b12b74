"""The include check on a small tree of the project's libraries: the tree as
it is passes, and each breach laid over it fails on the marked line."""
import json
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
CHECK = HERE.parent / "check_includes.py"
FIXTURES = HERE / "fixtures" / "includes"
MARK = "// breach"

# Each folder of breaches/ replaces files of the clean tree; its marked line
# is the one breach, and the line that reports it names these.
BREACHES = {
    "engine_includes_scan": "brisvane_engine includes scan/pipeline.h of brisvane_scan",
    "links_includes_scan": "brisvane_links includes scan/tester.h of brisvane_scan",
    "engine_includes_links": "brisvane_engine includes links/share_link_url.h of brisvane_links",
    "header_includes_engine": "brisvane_links includes engine/config.h of brisvane_engine",
    "private_link_of_core": "brisvane_links includes platform/process.h of brisvane_platform",
    "os_header_outside_platform": "an OS header <sys/socket.h>",
    "beast_outside_net": "Beast <boost/beast/core.hpp> outside brisvane_net",
}


def marked_line(overlay: pathlib.Path) -> tuple[str, int]:
    for path in sorted(p for p in (overlay / "src").rglob("*") if p.is_file()):
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if MARK in line:
                return path.relative_to(overlay).as_posix(), number
    raise AssertionError(f"{overlay}: no line marked {MARK!r}")


class IncludeCheckTest(unittest.TestCase):
    def tree(self, breach: str | None = None) -> pathlib.Path:
        """A copy of the clean tree, with the files of `breach` laid over it."""
        work = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, work)
        shutil.copytree(FIXTURES / "clean", work, dirs_exist_ok=True)
        if breach:
            shutil.copytree(FIXTURES / "breaches" / breach, work, dirs_exist_ok=True)
        return work

    def check(self, tree: pathlib.Path) -> tuple[int, list[str]]:
        run = subprocess.run(
            [sys.executable, str(CHECK), "--layers", str(tree / "layers.json"), "--root", str(tree / "src")],
            capture_output=True, text=True, check=False)
        return run.returncode, run.stdout.splitlines()

    def test_the_clean_tree_passes(self):
        # It holds what is allowed only where it is: OS headers in the
        # platform library, Beast in net, core through net's public link.
        self.assertEqual(self.check(self.tree()), (0, []))

    def test_each_breach_fails_on_its_line(self):
        for breach, named in BREACHES.items():
            with self.subTest(breach):
                path, line = marked_line(FIXTURES / "breaches" / breach)
                status, lines = self.check(self.tree(breach))
                self.assertEqual(status, 1)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(f"{path}:{line}: "), lines[0])
                self.assertIn(named, lines[0])

    def test_a_public_link_is_passed_on(self):
        # The private-link breach, with core linking platform publicly.
        tree = self.tree("private_link_of_core")
        layers = json.loads((tree / "layers.json").read_text(encoding="utf-8"))
        core = next(target for target in layers["targets"] if target["name"] == "brisvane_core")
        core["interface"] = ["brisvane_platform" if entry == "$<LINK_ONLY:brisvane_platform>" else entry
                             for entry in core["interface"]]
        (tree / "layers.json").write_text(json.dumps(layers), encoding="utf-8")
        self.assertEqual(self.check(tree), (0, []))


if __name__ == "__main__":
    unittest.main()
