"""Runs the README's shell command blocks as written, so that the README
cannot drift from the programs.

Every fenced ``sh`` block runs with bash, in document order, in one
temporary folder that holds what the commands expect of a checkout after
`make`: `build` (the build folder), `data`, `examples`, `tests/data` and
`tools`. Later blocks see what earlier ones wrote, as they do for a reader who
follows the README from the top. A block fails the test when it ends with
anything but 0.

An HTML comment on the line before a block's fence says how it is run:
    <!-- readme-test: skip (why) -->        not run (training, fixture
                                            regeneration, long benchmarks)
    <!-- readme-test: background until "TEXT" -->
                                            a service: started, ready once it
                                            printed TEXT, interrupted (SIGINT)
                                            after the last block

Usage: test_readme_commands.py <build folder> <source folder>
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

BUILD = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else Path("build").resolve()
SOURCE = Path(sys.argv[2]).resolve() if len(sys.argv) > 2 else Path(".").resolve()

FENCE = re.compile(r"^```(\S*)\s*$")
MARKER = re.compile(r"^<!--\s*readme-test:\s*(.*?)\s*-->\s*$")
BACKGROUND = re.compile(r'^background until "(.+)"$')
BLOCK_TIMEOUT = 300
READY_TIMEOUT = 60


def read_blocks(readme):
    """(first line number, marker text or None, command text) of every sh block."""
    blocks = []
    lines = readme.read_text(encoding="utf-8").splitlines()
    i = 0
    while i < len(lines):
        opened = FENCE.match(lines[i])
        if not opened:
            i += 1
            continue
        start = i
        i += 1
        body = []
        while i < len(lines) and not FENCE.match(lines[i]):
            body.append(lines[i])
            i += 1
        i += 1  # the closing fence
        if opened.group(1) != "sh":
            continue
        before = start - 1
        while before >= 0 and not lines[before].strip():
            before -= 1
        marker = MARKER.match(lines[before]) if before >= 0 else None
        blocks.append((start + 1, marker.group(1) if marker else None, "\n".join(body) + "\n"))
    return blocks


def prepare(work):
    """What a checkout after `make` offers the commands, copied where they
    might write and linked where they only read."""
    (work / "build").symlink_to(BUILD)
    (work / "tools").symlink_to(SOURCE / "tools")
    shutil.copytree(SOURCE / "data", work / "data", symlinks=True)
    shutil.copytree(SOURCE / "examples", work / "examples", symlinks=True)
    shutil.copytree(SOURCE / "tests" / "data", work / "tests" / "data", symlinks=True)


def tail(path, lines=40):
    text = Path(path).read_text(errors="replace") if Path(path).exists() else ""
    return "\n".join(text.splitlines()[-lines:])


class ReadmeCommands(unittest.TestCase):
    def test_every_command_block_runs_as_written(self):
        blocks = read_blocks(SOURCE / "README.md")
        runnable = [b for b in blocks if not (b[1] or "").startswith("skip")]
        self.assertTrue(runnable, "the README has no command block to run")
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        with tempfile.TemporaryDirectory(prefix="quarro-readme-") as tmp:
            work = Path(tmp) / "checkout"
            work.mkdir()
            prepare(work)
            logs = Path(tmp) / "logs"
            logs.mkdir()
            services = []
            try:
                for line, marker, text in blocks:
                    if marker is not None and marker.startswith("skip"):
                        print(f"README line {line}: {marker}")
                        continue
                    out = logs / f"block-{line}.out"
                    background = BACKGROUND.match(marker) if marker is not None else None
                    if marker is not None and not background:
                        self.fail(f"README line {line}: unknown marker {marker!r}")
                    print(f"README line {line}: running")
                    if background:
                        services.append((line, self.start(work, env, text, out, background.group(1), line)))
                        continue
                    with open(out, "w") as sink:
                        done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", text], cwd=work, env=env,
                                              stdout=sink, stderr=subprocess.STDOUT, timeout=BLOCK_TIMEOUT)
                    self.assertEqual(done.returncode, 0,
                                     f"README block at line {line} failed:\n{text}\n--- output ---\n{tail(out)}")
            finally:
                for line, service in services:
                    os.killpg(service.pid, signal.SIGINT)
                    try:
                        service.wait(timeout=60)
                    except subprocess.TimeoutExpired:
                        os.killpg(service.pid, signal.SIGKILL)
                        service.wait()
            for line, service in services:
                # the README says a service ends on SIGINT with 255
                self.assertEqual(service.returncode, 255, f"README block at line {line}:\n{tail(logs / f'block-{line}.out')}")

    def start(self, work, env, text, out, ready, line):
        sink = open(out, "w")
        service = subprocess.Popen(["bash", "-e", "-c", text], cwd=work, env=env, stdout=sink,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        sink.close()
        deadline = time.monotonic() + READY_TIMEOUT
        while ready not in Path(out).read_text(errors="replace"):
            if service.poll() is not None:
                self.fail(f"README block at line {line} ended ({service.returncode}) before it printed "
                          f"{ready!r}:\n{text}\n--- output ---\n{tail(out)}")
            if time.monotonic() > deadline:
                os.killpg(service.pid, signal.SIGKILL)
                service.wait()
                self.fail(f"README block at line {line} printed no {ready!r} in {READY_TIMEOUT} s")
            time.sleep(0.1)
        return service


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
