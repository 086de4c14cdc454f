#!/usr/bin/env python3
"""The unity-batch name check against small planted trees: each case is a tree and the repeated
file-local names the check must report (none where the files never share a batch)."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECKER = pathlib.Path(__file__).resolve().parent / "check-unity-names.py"

FOLDER = "corvane_folder(lib DEPS corvane_platform)\n"

CASES = [
    # (name, {path: text}, expected report fragments)
    ("two overloads of one file-local function in one library",
     {"CMakeLists.txt": FOLDER,
      "lib/A.cpp": "namespace corvane {\nnamespace {\nint width(int x) { return x; }\n}  // namespace\n}\n",
      "lib/B.cpp": "namespace corvane { namespace {\ndouble width(double x) { return x; }\n} }\n"},
     ["lib (library): file-local name 'width' is defined in lib/A.cpp, lib/B.cpp"]),
    ("a static function at namespace scope and a templated one",
     {"CMakeLists.txt": FOLDER,
      "lib/A.cpp": "namespace corvane {\nstatic int parse(const char* s) { return s[0]; }\n}\n",
      "lib/B.cpp": "namespace corvane {\nnamespace {\ntemplate <typename T>\nT parse(T v) { return v; }\n}\n}\n"},
     ["file-local name 'parse'"]),
    ("a declaration after a using-declaration is still seen",
     {"CMakeLists.txt": FOLDER,
      "lib/A.cpp": "namespace corvane {\nnamespace {\nusing std::to_string;\n[[noreturn]] void refuse(int) {}\n}\n}\n",
      "lib/B.cpp": "namespace corvane {\nnamespace {\n[[noreturn]] void refuse(long) {}\n}\n}\n"},
     ["file-local name 'refuse'"]),
    ("braces in strings, characters and comments do not end the namespace",
     {"CMakeLists.txt": FOLDER,
      "lib/A.cpp": ("namespace corvane {\nnamespace {\nconst char* open() { return \"}\"; }\n// }\n"
                    "char close() { return '}'; }\nconst char* raw() { return R\"x(})x\"; }\nint late(int) { return 0; }\n}\n}\n"),
      "lib/B.cpp": "namespace corvane {\nnamespace {\nint late(long) { return 1; }\n}\n}\n"},
     ["file-local name 'late'"]),
    ("members, functions of a named namespace and calls are not file-local",
     {"CMakeLists.txt": FOLDER,
      "lib/A.cpp": ("namespace corvane {\nstruct Box { int size(int) { return 0; } };\nint Box2::size(long) { return 1; }\n"
                    "int shared(int x) { return helper(x); }\n}\n"),
      "lib/B.cpp": "namespace corvane {\nnamespace {\nstruct Other { int size(double) { return 2; } };\n}\nint shared(long x);\n}\n"},
     []),
    ("a library source and a test source never share a batch",
     {"CMakeLists.txt": FOLDER,
      "lib/A.cpp": "namespace corvane {\nnamespace {\nint width(int x) { return x; }\n}\n}\n",
      "lib/tests/ATests.cpp": "namespace corvane {\nnamespace {\nint width(long x) { return x; }\n}\n}\n"},
     []),
    ("two test sources of one executable do",
     {"CMakeLists.txt": FOLDER,
      "lib/tests/ATests.cpp": "namespace {\nint sample(int x) { return x; }\n}\n",
      "lib/tests/BTests.cpp": "namespace {\nint sample(long x) { return x; }\n}\n"},
     ["lib (tests): file-local name 'sample'"]),
    ("PrintTo overloads are GoogleTest's own mechanism",
     {"CMakeLists.txt": FOLDER,
      "lib/tests/ATests.cpp": "namespace {\nvoid PrintTo(const A& a, std::ostream* os) {}\n}\n",
      "lib/tests/BTests.cpp": "namespace {\nvoid PrintTo(const B& b, std::ostream* os) {}\n}\n"},
     []),
    ("folders compiled file by file, and excluded or self-including sources, may repeat names",
     {"CMakeLists.txt": ("corvane_folder(lib DEPS corvane_platform NO_UNITY_LIBRARY)\n"
                         "corvane_folder(other DEPS corvane_platform UNITY_EXCLUDE B.cpp)\n"),
      "lib/A.cpp": "namespace {\nint width(int x) { return x; }\n}\n",
      "lib/B.cpp": "namespace {\nint width(long x) { return x; }\n}\n",
      "other/A.cpp": "namespace {\nint width(int x) { return x; }\n}\n",
      "other/B.cpp": "namespace {\nint width(long x) { return x; }\n}\n",
      "other/C.cpp": "#define HWY_TARGET_INCLUDE \"other/C.cpp\"\nnamespace {\nint width(char x) { return x; }\n}\n"},
     []),
]


class UnityNameCheck(unittest.TestCase):
    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                root = pathlib.Path(folder)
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
