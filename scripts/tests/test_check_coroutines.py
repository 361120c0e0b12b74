"""The coroutine check on files of each shape it refuses (every marked line
reported, nothing else) and on one with every shape it allows."""
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
CHECK = HERE.parent / "check_coroutines.py"
FIXTURES = HERE / "fixtures" / "coroutines"
MARK = "// breach"
REPORT = re.compile(r"^(?P<path>.+):(?P<line>\d+): (?P<what>.+)$")
STANDS_ALONE = "(a co_await stands alone or initialises a declaration of its own)"

# The rule each file's marked lines break, as the report words it.
SHAPES = {
    "condition.cpp": ("co_await inside a condition or a loop's head",),
    "conditional_expression.cpp": ("co_await inside a conditional expression",),
    "another_expression.cpp": ("co_await inside another expression",),
    "assignment.cpp": ("co_await assigned to an existing variable",),
    "initializer_list.cpp": ("co_await inside an initializer list",),
    "unbraced_body.cpp": ("co_await in a branch or loop body without braces",),
    "return_in_try.cpp": ("co_return inside a try block or its handlers",),
    "good.cpp": (),
}


def check(*arguments: str) -> tuple[int, list[re.Match]]:
    run = subprocess.run([sys.executable, str(CHECK), *arguments], capture_output=True, text=True, check=False)
    reports = [REPORT.match(line) for line in run.stdout.splitlines()]
    assert all(reports), run.stdout
    return run.returncode, reports


class CoroutineCheckTest(unittest.TestCase):
    def test_each_shape_is_reported_on_its_lines(self):
        status, reports = check("--root", str(FIXTURES))
        self.assertEqual(status, 1)
        for name, rules in SHAPES.items():
            with self.subTest(name):
                text = (FIXTURES / name).read_text(encoding="utf-8")
                marked = {number for number, line in enumerate(text.splitlines(), 1) if MARK in line}
                own = [report for report in reports if pathlib.Path(report["path"]).name == name]
                self.assertEqual({int(report["line"]) for report in own}, marked)
                for report in own:
                    self.assertTrue(report["what"].startswith(rules), report["what"])
                    if report["what"].startswith("co_await"):
                        self.assertTrue(report["what"].endswith(STANDS_ALONE), report["what"])
        self.assertEqual({pathlib.Path(report["path"]).name for report in reports} - SHAPES.keys(), set())

    def test_the_allowed_shapes_pass(self):
        self.assertEqual(check(str(FIXTURES / "good.cpp")), (0, []))

    def test_a_file_it_cannot_read_fails(self):
        # Brackets that do not pair up (an #if with a brace in each branch)
        # would leave every rule unchecked in the file.
        with tempfile.TemporaryDirectory() as work:
            path = pathlib.Path(work) / "unpaired.cpp"
            path.write_text("asio::awaitable<void> f() {\n  if (ready) {\n    co_return;\n}\n", encoding="utf-8")
            status, reports = check(str(path))
        self.assertEqual(status, 1)
        self.assertEqual([report["what"] for report in reports],
                         ["brackets that do not pair up; the check cannot read this file"])


if __name__ == "__main__":
    unittest.main()
