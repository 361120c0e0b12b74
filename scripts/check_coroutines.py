#!/usr/bin/env python3
"""Checks the coroutine code of src/ for shapes Debian's GCC 12 miscompiles.

docs/architecture.md ("Threads and the async model") gives the rules; two of
them are read here from the text of each file, with comments, literals and
preprocessor lines taken out first:

- a co_await either is a statement by itself (`co_await group.wait();`) or
  is the whole initialiser of a declaration of its own (`T x = co_await f();`,
  `const auto [a, b] = co_await g();`): never inside a condition, another
  expression, an assignment, an initializer list or an unbraced branch;
- no co_return stands inside a try block or its handlers. A lambda's body is
  a function of its own: a try around a lambda is not the lambda's.

Prints file:line and the rule of each breach and exits 1 when there is one.

  check_coroutines.py [--root SRC] [PATH...]
"""
import argparse
import bisect
import pathlib
import re
import sys

REPOSITORY = pathlib.Path(__file__).resolve().parent.parent
SUFFIXES = {".cpp", ".h"}

STANDS_ALONE = "a co_await stands alone or initialises a declaration of its own"
IN_TRY = "co_return inside a try block or its handlers (keep the result, return after them)"

RAW_PREFIXES = {"R", "u8R", "uR", "UR", "LR"}
NUMBER = re.compile(r"\.?[0-9](?:[eEpP][+-]|['.\w])*")
WORD = re.compile(r"[A-Za-z_]\w*")
TOKEN = re.compile(
    r"""(?P<string>"[^"]*")|(?P<char>'[^']*')|(?P<number>""" + NUMBER.pattern + r""")|(?P<word>[A-Za-z_]\w*)"""
    r"""|(?P<punct><=>|<<=|>>=|::|->\*|->|\.\.\.|==|!=|<=|>=|&&|\|\||\+\+|--|[-+*/%&|^]=|\S)"""
)
KEYWORDS = {
    "alignas", "alignof", "auto", "bool", "break", "case", "catch", "char", "char8_t", "char16_t", "char32_t",
    "class", "co_await", "co_return", "co_yield", "const", "consteval", "constexpr", "constinit", "const_cast",
    "continue", "decltype", "default", "delete", "do", "double", "dynamic_cast", "else", "enum", "explicit",
    "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace",
    "new", "noexcept", "nullptr", "operator", "private", "protected", "public", "reinterpret_cast", "requires",
    "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct", "switch",
    "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename", "union",
    "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while",
}
CONTROL = {"if", "else", "for", "while", "do", "switch", "case", "default"}
# After these a brace opens a block, and after the end of a trailing return
# type; after anything else ('=', '(', ',', 'return', a type's name) it opens
# an initializer list. Namespace and class bodies count as lists: no
# statement stands directly in them.
BLOCK_AFTER = {")", ";", "}", ":", "]", "else", "do", "try", "mutable", "noexcept", "const", "override", "final",
               "constexpr", "consteval"}
ASSIGNMENTS = {"+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="}
UNARY = {"*", "&", "!", "~", "-", "+"}
BUILTIN = r"(?:unsigned|signed|short|long|int|char|bool|float|double|wchar_t|char8_t|char16_t|char32_t)"
# The units of a declaration before its '=': attributes, specifiers, the
# type (a qualified name with template arguments, builtin words, decltype or
# auto), cv and reference marks, then the name or the bindings of auto.
DECLARATION = re.compile(
    r"^(?:ATTR )*(?:(?:static|thread_local|constexpr|inline|volatile|const|typename) )*"
    r"(?:(?P<auto>auto)|decltype \(\)|(?::: )?ID(?: <>)?(?: :: ID(?: <>)?)*|" + BUILTIN + r"(?: " + BUILTIN + r")*)"
    r"(?: (?:const|volatile|&|&&|\*))* (?P<name>ID|\[\])$"
)


def blank(text: str) -> str:
    """The text with comments, literals and preprocessor lines blanked to
    spaces, newlines and offsets kept; a literal keeps its quotes."""
    out = list(text)
    length = len(text)

    def wipe(start: int, end: int) -> None:
        for k in range(start, end):
            if out[k] != "\n":
                out[k] = " "

    def quoted_end(start: int, quote: str) -> int:
        """The closing quote, or the end of the line of an unclosed literal."""
        k = start + 1
        while k < length and text[k] != quote and text[k] != "\n":
            k += 2 if text[k] == "\\" else 1
        return min(k, length)

    i = 0
    line_start = True
    while i < length:
        c = text[i]
        if c == "\n":
            line_start = True
            i += 1
        elif c in " \t\r\f\v":
            i += 1
        elif line_start and c == "#":
            end = i
            while True:
                end = text.find("\n", end)
                if end == -1:
                    end = length
                    break
                last = end - 2 if end >= 2 and text[end - 1] == "\r" else end - 1
                if last >= 0 and text[last] == "\\":
                    end += 1
                    continue
                break
            wipe(i, end)
            i = end
        elif text.startswith("//", i):
            end = text.find("\n", i)
            end = length if end == -1 else end
            wipe(i, end)
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = length if end == -1 else end + 2
            wipe(i, end)
            i = end
        elif c in "\"'":
            line_start = False
            end = quoted_end(i, c)
            wipe(i + 1, end)
            i = end + 1
        elif NUMBER.match(text, i):
            line_start = False
            i = NUMBER.match(text, i).end()  # keeps 60'000 from opening a character literal
        elif WORD.match(text, i):
            line_start = False
            end = WORD.match(text, i).end()
            word = text[i:end]
            if word in RAW_PREFIXES and text.startswith('"', end):
                opening = text.find("(", end)
                delimiter = text[end + 1 : opening]
                close = text.find(")" + delimiter + '"', opening)
                close = length - 1 if close == -1 else close + len(delimiter) + 1
                wipe(i, end)
                wipe(end + 1, close)
                i = close + 1
            else:
                i = end  # u8"..." and L'x' go on as literals
        else:
            line_start = False
            i += 1
    return "".join(out)


class Code:
    """The tokens of one file with their brackets matched and braces told apart."""

    def __init__(self, text: str):
        blanked = blank(text)
        self.newlines = [k for k, c in enumerate(blanked) if c == "\n"]
        self.tokens: list[str] = []
        self.kinds: list[str] = []
        self.offsets: list[int] = []
        for match in TOKEN.finditer(blanked):
            self.tokens.append(match.group())
            self.kinds.append(match.lastgroup)
            self.offsets.append(match.start())
        count = len(self.tokens)
        self.match = [-1] * count
        self.parent = [-1] * count
        self.unbalanced: int | None = None
        pairs = {")": "(", "]": "[", "}": "{"}
        stack: list[int] = []
        for k, token in enumerate(self.tokens):
            self.parent[k] = stack[-1] if stack else -1
            if token in "([{" and self.kinds[k] == "punct":
                stack.append(k)
            elif token in pairs and self.kinds[k] == "punct":
                if not stack or self.tokens[stack[-1]] != pairs[token]:
                    self.unbalanced = k
                    break
                opening = stack.pop()
                self.match[opening], self.match[k] = k, opening
                self.parent[k] = self.parent[opening]
        else:
            if stack:
                self.unbalanced = stack[-1]
        self.block = [False] * count
        if self.unbalanced is None:
            for k, token in enumerate(self.tokens):
                if token == "{":
                    self.block[k] = self._opens_block(k)

    def line(self, k: int) -> int:
        return bisect.bisect_left(self.newlines, self.offsets[k]) + 1

    def at(self, k: int) -> str:
        return self.tokens[k] if 0 <= k < len(self.tokens) else ""

    def is_name(self, k: int) -> bool:
        return 0 <= k < len(self.tokens) and self.kinds[k] == "word" and self.tokens[k] not in KEYWORDS

    def _opens_block(self, k: int) -> bool:
        before = k - 1
        previous = self.at(before)
        if previous == "{":
            return self.block[before]
        if previous in BLOCK_AFTER:
            return True
        if previous in ("&", "&&") and self.at(before - 1) in (")", "const", "volatile"):
            return True  # T& value() & {
        return self.trailing_return(before) is not None

    def trailing_return(self, last: int) -> int | None:
        """The '->' of a trailing return type that ends at `last`, if it is one."""
        angle = 0
        j = last
        while j >= 0:
            token = self.tokens[j]
            if token in (")", "]") and self.kinds[j] == "punct":
                j = self.match[j] - 1
                continue
            if token == ">":
                angle += 1
            elif token == "<":
                angle -= 1
                if angle < 0:
                    return None
            elif token == "->" and angle == 0:
                return j
            elif token == "," and angle > 0:
                pass
            elif not (self.kinds[j] == "word" or token in ("::", "*", "&", "&&")):
                return None
            j -= 1
        return None

    def statement_start(self, k: int, parent: int) -> int:
        """The first token of the statement that holds token k, within `parent`."""
        j = k - 1
        while j > parent:
            if self.parent[j] == parent:
                token = self.tokens[j]
                if token == ";" or token == "}" and self.block[self.match[j]]:
                    break
            j -= 1
        return j + 1

    def statement_end(self, k: int, parent: int) -> int:
        """The ';' that ends the statement of token k (or the brace closing `parent`)."""
        j = k + 1
        while j < len(self.tokens):
            token = self.tokens[j]
            if token in ("(", "[", "{") and self.kinds[j] == "punct":
                j = self.match[j] + 1
            elif token in (";", "}"):
                return j
            else:
                j += 1
        return j

    def top(self, start: int, end: int, parent: int) -> list[int]:
        return [j for j in range(start, end) if self.parent[j] == parent]

    def template_end(self, k: int, end: int, parent: int) -> int | None:
        """The '>' that closes the '<' at k, among the tokens of `parent` before `end`."""
        depth = 0
        for j in self.top(k, end, parent):
            token = self.tokens[j]
            if token == "<":
                depth += 1
            elif token == ">":
                depth -= 1
                if depth == 0:
                    return j
            elif token in (";", "{", "&&", "||") and self.kinds[j] == "punct":
                return None
        return None

    def lambda_body(self, brace: int) -> bool:
        """Whether the brace at `brace` opens the body of a lambda:
        [captures](parameters) mutable noexcept -> type {"""
        j = brace - 1
        arrow = self.trailing_return(j)
        if arrow is not None:
            j = arrow - 1
        while self.at(j) in ("mutable", "constexpr", "noexcept"):
            j -= 1
        if self.at(j) == ")":
            j = self.match[j] - 1
        if self.at(j) != "]":
            return False
        before = self.match[j] - 1  # a name or a closing bracket there makes it a subscript or an attribute
        return not (self.is_name(before) or self.at(before) in (")", "]"))

    def units(self, start: int, end: int, parent: int) -> list[str]:
        """The tokens of a declaration's beginning as DECLARATION reads them."""
        units = []
        j = start
        while j < end:
            token = self.tokens[j]
            if self.parent[j] != parent:
                j += 1
                continue
            if token in ("(", "[", "{") and self.kinds[j] == "punct":
                if token == "[" and self.at(j + 1) == "[":
                    units.append("ATTR")
                else:
                    units.append(token + self.tokens[self.match[j]])
                j = self.match[j] + 1
                continue
            if token == "<" and units and units[-1] == "ID":
                closing = self.template_end(j, end, parent)
                if closing is not None:
                    units.append("<>")
                    j = closing + 1
                    continue
            units.append("ID" if self.is_name(j) else token)
            j += 1
        return units

    def operand_end(self, k: int, end: int, parent: int) -> int:
        """The first token after the operand of the co_await at k."""
        j = k + 1
        while self.at(j) in UNARY:
            j += 1
        named = False
        while j < end:
            token = self.tokens[j]
            if self.parent[j] != parent:
                j += 1
                continue
            if token in ("(", "[", "{") and self.kinds[j] == "punct":
                j = self.match[j] + 1
                named = False
            elif token in (".", "->", "::"):
                j += 2 if self.at(j + 1) == "template" else 1
                named = False
            elif self.kinds[j] in ("word", "number", "string") and not named:
                j += 1
                named = True
            elif token == "<" and named:
                closing = self.template_end(j, end, parent)
                if closing is None:
                    return j
                j = closing + 1
            else:
                return j
        return j


def await_breach(code: Code, k: int) -> str | None:
    parent = code.parent[k]
    if parent >= 0 and code.tokens[parent] in ("(", "["):
        head = code.at(parent - 1) if code.tokens[parent] == "(" else ""
        if head in ("if", "while", "switch", "for"):
            return "co_await inside a condition or a loop's head"
        return "co_await inside another expression"
    if parent >= 0 and not code.block[parent]:
        return "co_await inside an initializer list"
    start = code.statement_start(k, parent)
    end = code.statement_end(k, parent)
    head = code.top(start, k, parent)
    if head:
        first, last = code.tokens[head[0]], code.tokens[head[-1]]
        if first in CONTROL:
            return "co_await in a branch or loop body without braces"
        if any(code.tokens[j] == "?" for j in head):
            return "co_await inside a conditional expression"
        if last in ASSIGNMENTS:
            return "co_await assigned to an existing variable"
        if last != "=":
            return "co_await inside another expression"
        declared = DECLARATION.match(" ".join(code.units(head[0], head[-1], parent)))
        if not declared or declared.group("name") == "[]" and not declared.group("auto"):
            return "co_await assigned to an existing variable"
    after = code.operand_end(k, end, parent)
    if code.at(after) == ";" and after == end:
        return None
    if code.at(after) == "?":
        return "co_await inside a conditional expression"
    return "co_await inside another expression"


def return_in_try(code: Code, k: int, guarded: set[int]) -> bool:
    brace = code.parent[k]
    while brace >= 0:
        if code.tokens[brace] == "{":
            if brace in guarded:
                return True
            if code.lambda_body(brace):
                return False
        brace = code.parent[brace]
    return False


def guarded_braces(code: Code) -> set[int]:
    """The braces of every try block and of its handlers."""
    guarded = set()
    for k, token in enumerate(code.tokens):
        if token != "try" or code.at(k + 1) != "{":
            continue
        brace = k + 1
        guarded.add(brace)
        closing = code.match[brace]
        while code.at(closing + 1) == "catch" and code.at(closing + 2) == "(":
            handler = code.match[closing + 2] + 1
            if code.at(handler) != "{":
                break
            guarded.add(handler)
            closing = code.match[handler]
    return guarded


def breaches_in(text: str) -> list[tuple[int, str]]:
    code = Code(text)
    if code.unbalanced is not None:
        return [(code.line(code.unbalanced), "brackets that do not pair up; the check cannot read this file")]
    breaches = []
    guarded = guarded_braces(code)
    for k, token in enumerate(code.tokens):
        if token == "co_await":
            breach = await_breach(code, k)
            if breach:
                breaches.append((code.line(k), f"{breach} ({STANDS_ALONE})"))
        elif token == "co_return" and return_in_try(code, k, guarded):
            breaches.append((code.line(k), IN_TRY))
    return breaches


def sources(paths: list[pathlib.Path]) -> list[pathlib.Path]:
    found = []
    for path in paths:
        if path.is_dir():
            found.extend(sorted(p for p in path.rglob("*") if p.suffix in SUFFIXES and p.is_file()))
        else:
            found.append(path)
    return found


def shown(path: pathlib.Path) -> str:
    try:
        return path.resolve().relative_to(REPOSITORY).as_posix()
    except ValueError:
        return str(path)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, default=REPOSITORY / "src")
    parser.add_argument("paths", type=pathlib.Path, nargs="*", help="files or folders instead of --root")
    options = parser.parse_args(argv)
    breaches = []
    for path in sources(options.paths or [options.root]):
        for line, what in breaches_in(path.read_text(encoding="utf-8")):
            breaches.append(f"{shown(path)}:{line}: {what}")
    for breach in breaches:
        print(breach)
    if breaches:
        print(f"{len(breaches)} breach(es) of the coroutine rules", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
