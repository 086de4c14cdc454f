#!/usr/bin/env python3
"""scripts/run.sh's choice between the window and the terminal chat, over a copy of the script whose
set-up step and programs are stand-ins that record how they were called: each case is the arguments
and display, what the display probe does, and the program run.sh must end in with what it is given."""
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

RUN = pathlib.Path(__file__).resolve().parent / "run.sh"
SCRIPTED = "Hello! What happens when a model is larger than memory?"

# Every stand-in appends one line to $RUN_TEST_LOG: its name, then its arguments, one per line
# after a tab, then the XDG folders it saw.
STAND_IN = """#!/usr/bin/env bash
name="$(basename "$0")"
if [[ "$name" == corvane && "${1:-}" == -CorvaneProbeDisplay ]]; then
  case "$RUN_TEST_PROBE" in
    opens) exit 0 ;;
    fails) exit 1 ;;
    hangs) exec sleep 30 ;;
  esac
fi
{
  printf '%s' "$name"
  for argument in "$@"; do printf '\\t%s' "$argument"; done
  printf '\\tXDG_DATA_HOME=%s\\tXDG_CONFIG_HOME=%s\\tXDG_CACHE_HOME=%s\\tXDG_STATE_HOME=%s\\n' \\
    "${XDG_DATA_HOME:-}" "${XDG_CONFIG_HOME:-}" "${XDG_CACHE_HOME:-}" "${XDG_STATE_HOME:-}"
} >>"$RUN_TEST_LOG"
if [[ "$name" == *-tiny-generate ]]; then
  out=""
  previous=""
  for argument in "$@"; do
    [[ "$previous" == --out ]] && out="$argument"
    previous="$argument"
  done
  mkdir -p "$out/artifact/global"
  echo '{}' >"$out/generator.json"
  # The file each family's generator writes last.
  case "$name" in
    k3-tiny-generate) head -c 4096 /dev/zero >"$out/artifact/global/final.bin" ;;
    v4-tiny-generate) echo '{}' >"$out/artifact/index.json" ;;
    v41-tiny-generate) echo '{}' >"$out/index.json" ;;
    qwen4-tiny-generate) echo '{}' >"$out/manifest.json" ;;
  esac
fi
if [[ "$name" == sample-model ]]; then echo '{}' >"$1/sample-model.json"; fi
exit 0
"""

TERMINAL = ["corvane-chat", "k3-tiny-generate"]
WINDOW = TERMINAL + ["corvane", "sample-model"]

# (name, arguments, environment, probe, program, fragments of its arguments, fragment of the reason,
# the programs set-up is asked to build)
CASES = [
    ("no display runs the terminal chat with the scripted question",
     [], {}, "opens", "corvane-chat", ["--prompt", SCRIPTED], "there is no display",
     TERMINAL),
    ("a display that opens runs the window over the sample model",
     [], {"DISPLAY": ":0"}, "opens", "corvane", ["-CorvaneSampleModel"], None, WINDOW),
    ("a Wayland display alone is a display",
     [], {"WAYLAND_DISPLAY": "wayland-0"}, "opens", "corvane", ["-CorvaneSampleModel"], None, WINDOW),
    ("a display that fails to open runs the terminal chat",
     [], {"DISPLAY": ":99"}, "fails", "corvane-chat", ["--prompt", SCRIPTED], "did not open within 5 s",
     WINDOW),
    ("a display probe that hangs runs the terminal chat",
     [], {"DISPLAY": ":99"}, "hangs", "corvane-chat", ["--prompt", SCRIPTED], "did not open within 5 s",
     WINDOW),
    ("--terminal runs the terminal chat and is not passed on",
     ["--terminal"], {"DISPLAY": ":0"}, "opens", "corvane-chat", ["--prompt", SCRIPTED], "--terminal was given",
     TERMINAL),
    ("--prompt runs the terminal chat with that prompt",
     ["--prompt", "Why?"], {"DISPLAY": ":0"}, "opens", "corvane-chat", ["--prompt", "Why?"], "--prompt was given",
     TERMINAL),
    ("--family picks the generated preset the terminal chat runs",
     ["--family", "qwen4"], {}, "opens", "corvane-chat", ["--prompt", SCRIPTED], "there is no display",
     ["corvane-chat", "qwen4-tiny-generate"]),
    ("--family picks the generated preset the window opens over",
     ["--family", "v41"], {"DISPLAY": ":0"}, "opens", "corvane", ["-CorvaneSampleModel"], None,
     ["corvane-chat", "v41-tiny-generate", "corvane", "sample-model"]),
]


class RunChoice(unittest.TestCase):
    def make_work(self):
        work = pathlib.Path(tempfile.mkdtemp(prefix="corvane-run-test-"))
        self.addCleanup(shutil.rmtree, work, True)
        (work / "scripts").mkdir()
        shutil.copy(RUN, work / "scripts" / "run.sh")
        setup = work / "scripts" / "setup.sh"
        # The set-up stand-in records the targets it is asked to build, one call a line.
        setup.write_text('#!/usr/bin/env bash\necho "$*" >>"$RUN_TEST_SETUP_LOG"\n')
        setup.chmod(0o755)
        tools = work / "build" / "tools"
        tools.mkdir(parents=True)
        for name in ("k3-tiny-generate", "v4-tiny-generate", "v41-tiny-generate", "qwen4-tiny-generate",
                     "sample-model", "corvane", "corvane-chat"):
            (tools / name).write_text(STAND_IN)
            (tools / name).chmod(0o755)
        return work

    def run_script(self, arguments, environment, probe, work=None):
        work = work or self.make_work()
        log = work / "calls.log"
        log.unlink(missing_ok=True)
        setup_log = work / "setup.log"
        setup_log.unlink(missing_ok=True)
        env = {key: value for key, value in os.environ.items()
               if key not in ("DISPLAY", "WAYLAND_DISPLAY", "CORVANE_BUILD_DIR", "CORVANE_CHAT_MODEL")
               and not key.startswith("XDG_")}
        env.update(environment, RUN_TEST_LOG=str(log), RUN_TEST_PROBE=probe, RUN_TEST_SETUP_LOG=str(setup_log))
        done = subprocess.run(["bash", str(work / "scripts" / "run.sh"), *arguments], env=env,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        calls = [line.split("\t") for line in log.read_text().splitlines()]
        self.built = [line.split() for line in setup_log.read_text().splitlines()]
        return work, calls, done.stderr

    def test_cases(self):
        for name, arguments, environment, probe, program, expected, reason, built in CASES:
            with self.subTest(name):
                work, calls, said = self.run_script(arguments, environment, probe)
                self.assertEqual(len(self.built), 1, "set-up runs once")
                self.assertEqual(sorted(self.built[0]), sorted(built), "set-up builds only what may run")
                family = arguments[arguments.index("--family") + 1] if "--family" in arguments else "k3"
                model = str(work / "build" / f"{family}-chat")
                self.assertEqual(calls[0][0], f"{family}-tiny-generate", "the model is generated first")
                last = calls[-1]
                self.assertEqual(last[0], program)
                for fragment in expected:
                    self.assertIn(fragment, last)
                self.assertNotIn("--terminal", last)
                self.assertNotIn("--family", last)
                reasons = [line for line in said.splitlines() if "running the terminal chat because" in line]
                if reason is None:
                    self.assertEqual(reasons, [])
                    self.assertIn(model, last)
                    desktop = work / "build" / "desktop-home"
                    for variable, folder in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                                             ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state")):
                        self.assertIn(f"{variable}={desktop / folder}", last)
                    self.assertIn("sample-model", [call[0] for call in calls], "the sample is prepared")
                else:
                    self.assertEqual(len(reasons), 1, said)
                    self.assertIn(reason, reasons[0])
                    self.assertEqual(last[1:4], ["--model", model, "--budget"])
                    self.assertTrue(last[4].isdigit(), last[4])

    def test_the_model_and_the_sample_are_made_once(self):
        work, calls, _ = self.run_script([], {"DISPLAY": ":0"}, "opens")
        self.assertEqual([call[0] for call in calls], ["k3-tiny-generate", "sample-model", "corvane"])
        _, calls, _ = self.run_script([], {"DISPLAY": ":0"}, "opens", work)
        self.assertEqual([call[0] for call in calls], ["corvane"])
        _, calls, _ = self.run_script([], {}, "opens", work)
        self.assertEqual([call[0] for call in calls], ["corvane-chat"])


if __name__ == "__main__":
    unittest.main()
