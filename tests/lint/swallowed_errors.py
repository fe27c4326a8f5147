#!/usr/bin/env python3
"""Finds `catch (...)` handlers that swallow an error without a word.

Every `catch (...)` in the sources outside tests (app/, engine/, runner/,
native/; files named *_test.*, and testkit/, testing/, tests/ and
test_support folders are skipped) must pass the failure on or say why
nothing is lost. A handler is accepted when the text from `catch` to its
closing brace:
  - carries a comment (// or /*), on the catch line or inside, or
  - throws (a rethrow or another exception), or
  - uses std::current_exception() (hands the exception on), or
  - logs (Diag::log, qWarning, qCritical), or
  - returns a value (`return x;` / `co_return x;`, a failure value), or
  - records the failure where its caller looks: assigns (`failed = true;`,
    `image = QImage();`), resets, clears or counts a result, or calls
    something named for a failure, an error, a snack, feedback or a report.
Anything else is refused: an empty body, a bare `return;` / `co_return;`,
or a call that names no failure (`token->dispose();`).
The rule reads text, not meaning: a comment is trusted to be the reason.

Usage: swallowed_errors.py [root]   exits 1 and lists the refused handlers.
       swallowed_errors.py --self-test
"""

import os
import re
import sys

ROOTS = ("app", "engine", "runner", "native")
SUFFIXES = (".cpp", ".h", ".hpp", ".cc")
SKIPPED_DIRS = {"testkit", "testing", "tests", "test_support"}

STRING = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])\'')
CATCH = re.compile(r"\bcatch\s*\(\s*\.\.\.\s*\)\s*\{")
ACCEPTED = [
    re.compile(r"//|/\*"),
    re.compile(r"\bthrow\b"),
    re.compile(r"\bcurrent_exception\b"),
    re.compile(r"\bDiag::log\b|\bqWarning\b|\bqCritical\b"),
    re.compile(r"\b(?:co_)?return\s+[^;\s]"),
    re.compile(r"[^=!<>+\-*/%&|^]=[^=]|\.(?:reset|clear)\(\)|\+\+|--"),
    re.compile(r"(?i)(?:fail|error|snack|feedback|report)\w*\s*\("),
]


def closing_brace(text, start):
    """Index of the brace closing the one at start, skipping strings, characters and comments."""
    depth = 0
    i = start
    n = len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            if i < 0:
                return n
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            continue
        if c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            end = text.find(")" + delimiter + '"', open_paren)
            i = n if end < 0 else end + len(delimiter) + 2
            continue
        if c in "\"'":
            # A digit separator (1'000) is no character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                i += 1
                continue
            i += 1
            while i < n and text[i] != c:
                i += 2 if text[i] == "\\" else 1
            i += 1
            continue
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return n


def refused_handlers(text):
    """(line, handler text) of every refused `catch (...)` in a source text."""
    refused = []
    for match in CATCH.finditer(text):
        end = closing_brace(text, match.end() - 1)
        line_end = text.find("\n", end)
        # A comment after the closing brace on the same line counts too.
        handler = text[match.start():len(text) if line_end < 0 else line_end]
        handler = STRING.sub('""', handler)
        if not any(rule.search(handler) for rule in ACCEPTED):
            refused.append((text.count("\n", 0, match.start()) + 1, text[match.start():end + 1]))
    return refused


def is_test_file(path):
    parts = path.split(os.sep)
    name = parts[-1]
    return any(p in SKIPPED_DIRS for p in parts[:-1]) or re.search(r"_test(_[a-z_]+)?\.", name) is not None


def scan(root):
    found = []
    for top in ROOTS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS)
            for name in sorted(files):
                path = os.path.join(folder, name)
                if not name.endswith(SUFFIXES) or is_test_file(os.path.relpath(path, root)):
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for line, handler in refused_handlers(f.read()):
                        found.append((os.path.relpath(path, root), line, handler))
    return found


# (snippet, accepted)
CASES = [
    ("try { f(); } catch (...) {}", False),
    ("try { f(); } catch (...) {\n}", False),
    ("try { f(); } catch (...) {\n  return;\n}", False),
    ("try { f(); } catch (...) {\n  co_return;\n}", False),
    ("try { f(); } catch (...) {\n  token->dispose();\n}", False),
    ("try { f(); } catch (...) {\n  if (x == y) co_return;\n}", False),
    ("try { f(); } catch (...) { g(\"// not a comment\"); }", False),
    ("try { f(); } catch (...) { g('}'); }\n// a later comment is not this one's", False),
    ("try { f(); } catch (...) { if (x) { y(); } }", False),
    ("try { f(); } catch (...) {}  // best effort: the next start sweeps it", True),
    ("try { f(); } catch (...) {  // the file may be gone\n}", True),
    ("try { f(); } catch (...) {\n  /* nothing to undo */\n}", True),
    ("try { f(); } catch (...) {\n  cleanup();\n  throw;\n}", True),
    ("try { f(); } catch (...) {\n  promise.setException(std::current_exception());\n}", True),
    ("try { f(); } catch (...) {\n  Diag::log(QStringLiteral(\"thumb failed\"));\n}", True),
    ("try { f(); } catch (...) {\n  qWarning() << \"no cache\";\n}", True),
    ("try { f(); } catch (...) {\n  return false;\n}", True),
    ("try { f(); } catch (...) {\n  co_return std::nullopt;\n}", True),
    ("try { f(); } catch (...) {\n  ok = false;\n}", True),
    ("try { f(); } catch (...) {\n  bytes.reset();\n}", True),
    ("try { f(); } catch (...) {\n  ++failed;\n}", True),
    ("try { f(); } catch (...) {\n  if (guard) showVaultSnack(this, t.openFailed());\n}", True),
    ("try { f(); } catch (...) {\n  if (current()) onFailure_(true);\n}", True),
    ("try { f(); } catch (const std::exception&) {}", True),
]


def self_test():
    failures = 0
    for snippet, accepted in CASES:
        if (not refused_handlers(snippet)) != accepted:
            failures += 1
            print(f"{'refused' if accepted else 'accepted'} by mistake: {snippet!r}")
    if is_test_file("app/x/a_test.cpp") is not True or is_test_file("app/x/testkit/a.h") is not True \
            or is_test_file("app/x/attest.cpp") is not False:
        failures += 1
        print("test files are not told apart")
    print(f"{len(CASES)} cases, {failures} wrong")
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    found = scan(root)
    for path, line, handler in found:
        print(f"{path}:{line}: catch (...) swallows the error without a comment:")
        print("    " + handler.replace("\n", "\n    "))
    print(f"{len(found)} swallowing handler(s)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
