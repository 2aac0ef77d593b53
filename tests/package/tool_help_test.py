#!/usr/bin/python3
"""The integrator's Python tools: `--help` shows the tool's whole description,
never cut off, and every option has help that gives its default (or says
it is required); no tool shows a traceback for a usage error."""
from __future__ import annotations

import ast
import os
import pathlib
import re
import subprocess
import unittest

SOURCE_DIR = pathlib.Path(os.environ.get("TARVIK_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
TOOLS = ["Tools/ovmf/ovmf_insert.py", "Tools/ovmf/ovmf_boot.py", "Tools/ffs/rebase.py",
         "Tools/ffs/size_report.py", "Tools/ffs/mkffs.py"]


def run(tool, *args):
    return subprocess.run(["/usr/bin/python3", "-B", str(SOURCE_DIR / tool), *args],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)


def words(text):
    return " ".join(text.split())


def options(help_text):
    """{option: its help, joined into one line} from argparse's options list."""
    section = help_text.split("\noptions:\n", 1)[1]
    found, current = {}, None
    for line in section.splitlines():
        m = re.match(r"  (-\w, )?(--[\w-]+)( \S+)?(\s+(.*))?$", line)
        if m:
            current = m.group(2)
            found[current] = m.group(5) or ""
        elif current and line.strip():
            found[current] += " " + line.strip()
    return found


class ToolHelp(unittest.TestCase):
    def test_help_holds_the_whole_description_and_each_option_its_default(self):
        for tool in TOOLS:
            with self.subTest(tool):
                result = run(tool, "--help")
                self.assertEqual(result.returncode, 0, result.stderr)
                doc = ast.get_docstring(ast.parse((SOURCE_DIR / tool).read_text()))
                self.assertIn(words(doc), words(result.stdout), "description cut off")
                for option, text in options(result.stdout).items():
                    if option == "--help":
                        continue
                    self.assertRegex(text, r"default|required", f"{option}: {text!r}")

    def test_usage_errors_exit_2_with_one_message_and_no_traceback(self):
        for tool in TOOLS:
            with self.subTest(tool):
                result = run(tool, "--no-such-option")
                self.assertEqual(result.returncode, 2)
                self.assertIn("error: ", result.stderr)
                self.assertNotIn("Traceback", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
