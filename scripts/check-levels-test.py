#!/usr/bin/env python3
"""The folder-level check against small planted trees: each case is a tree and the offences the
check must report (none for an allowed one)."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECKER = pathlib.Path(__file__).resolve().parent / "check-levels.py"
LEVELS = pathlib.Path(__file__).resolve().parent / "folder-levels.txt"

CASES = [
    # (name, {path: text}, expected offence fragments)
    ("include of a lower folder is allowed",
     {"experts/A.hpp": '#include "storage/B.hpp"\n'}, []),
    ("include within the same level is allowed",
     {"experts/A.hpp": '#include "model-weights/B.hpp"\n'}, []),
    ("upward include from a shared folder into a family",
     {"experts/A.hpp": '#include "kimi-k3/model/B.hpp"\n'}, ["experts/A.hpp:1: includes kimi-k3/"]),
    ("upward include from a family into a higher level, in a source",
     {"kimi-k3/runner/R.cpp": '#include <vector>\n#include "scenarios/S.hpp"\n'},
     ["kimi-k3/runner/R.cpp:2: includes scenarios/"]),
    ("one family includes another",
     {"qwen4/Q.hpp": '  #  include "deepseek-v4/D.hpp"\n'}, ["qwen4/Q.hpp:1: includes deepseek-v4/"]),
    ("a family includes itself",
     {"kimi-k3/a/A.hpp": '#include "kimi-k3/b/B.hpp"\n'}, []),
    ("tools may include anything",
     {"tools/t.cpp": '#include "app/A.hpp"\n#include "kimi-k3/K.hpp"\n'}, []),
    ("upward link in a folder's dependencies",
     {"CMakeLists.txt": "corvane_folder(experts DEPS corvane_kimi-k3_streams corvane_storage)\n"},
     ["experts links corvane_kimi-k3_streams"]),
    ("upward link through target_link_libraries of a test executable",
     {"CMakeLists.txt": "target_link_libraries(corvane_runners_tests PRIVATE corvane_kimi-k3_generator)\n"},
     ["runners links corvane_kimi-k3_generator"]),
    ("a family links another family",
     {"CMakeLists.txt": "corvane_folder(qwen4/model DEPS corvane_deepseek-v4_operators)\n"},
     ["qwen4 links corvane_deepseek-v4_operators"]),
    ("links in comments are ignored",
     {"CMakeLists.txt": "# corvane_folder(experts DEPS corvane_kimi-k3_streams)\n"}, []),
]


class FolderLevelCheck(unittest.TestCase):
    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                root = pathlib.Path(folder)
                (root / "scripts").mkdir()
                (root / "scripts" / "folder-levels.txt").write_text(LEVELS.read_text())
                for path, text in files.items():
                    (root / path).parent.mkdir(parents=True, exist_ok=True)
                    (root / path).write_text(text)
                run = subprocess.run([sys.executable, str(CHECKER), "--root", str(root)],
                                     capture_output=True, text=True)
                lines = run.stdout.splitlines()
                self.assertEqual(run.returncode, 1 if expected else 0, run.stdout + run.stderr)
                self.assertEqual(len(lines), len(expected), run.stdout)
                for line, fragment in zip(lines, expected):
                    self.assertIn(fragment, line)


if __name__ == "__main__":
    unittest.main()
