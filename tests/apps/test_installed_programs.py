"""The five programs as a user meets them first: from the build tree and from
an install into a fresh prefix (`cmake --install --strip`, as `make install`
runs it), started from an unrelated folder and without --data_path, they
answer their info commands and find the bundled data: the build tree's beside
its programs, the install's in <prefix>/share/quarro.

Usage: test_installed_programs.py <build folder> <source folder>
"""

import re
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

BUILD = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else Path("build").resolve()
SOURCE = Path(sys.argv[2]).resolve() if len(sys.argv) > 2 else Path(".").resolve()

# program name, folder in build/apps, banner of the three basecalling programs
# (None for the two fastq programs, whose banner names the program's path)
PROGRAMS = [
    ("quarro_basecaller", "basecaller", ": Quarro Basecalling Software, "),
    ("quarro_basecall_server", "basecall_server", ": Quarro Basecall Service Software, "),
    ("quarro_basecaller_1d2", "basecaller_1d2", ": Quarro 1D-Squared Basecalling Software, "),
    ("quarro_barcoder", "barcoder", None),
    ("quarro_aligner", "aligner", None),
]
WORKFLOW_ROW = re.compile(r"^FLO-QRO001\s+SQK-QRO001\s+dna_qro001_fast$", re.M)
VERSION = re.compile(r"\. Version \d+\.\d+\.\d+")
KITS = "Available barcoding kits are:\nSYN-BC12\nSYN-RB12\n"


def section_names(path):
    """The names of an ELF file's sections (64-bit, little-endian), read from
    its section header table."""
    data = Path(path).read_bytes()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError(f"{path} is not a 64-bit little-endian ELF file")
    offset = int.from_bytes(data[0x28:0x30], "little")
    size = int.from_bytes(data[0x3A:0x3C], "little")
    count = int.from_bytes(data[0x3C:0x3E], "little")
    names_index = int.from_bytes(data[0x3E:0x40], "little")

    def header(i):
        start = offset + i * size
        return (int.from_bytes(data[start:start + 4], "little"),
                int.from_bytes(data[start + 0x18:start + 0x20], "little"))

    names_at = header(names_index)[1]
    names = []
    for i in range(count):
        at = names_at + header(i)[0]
        names.append(data[at:data.index(b"\0", at)].decode())
    return names


def run(exe, args, cwd, timeout=120):
    return subprocess.run([str(exe)] + args, cwd=cwd, capture_output=True, text=True, timeout=timeout)


def banner_of(exe, banner):
    """The start of the version line a program prints first."""
    return banner if banner is not None else f"{exe}, part of Quarro basecalling suite, "


def info_cases(name, exe, banner):
    """(arguments, exit code, check of standard output) for every info command
    the program has."""
    first = banner_of(exe, banner)

    def starts_with_banner(out):
        return out.startswith(first) and VERSION.search(out.splitlines()[0])

    def only_banner(out):
        return starts_with_banner(out) and out.count("\n") == 1

    if banner is not None:
        usage = {
            "quarro_basecaller": "  quarro_basecaller --print_workflows\n",
            "quarro_basecall_server": "  quarro_basecall_server --print_workflows\n",
            # the paired-read program has no usage text, only the option list
            "quarro_basecaller_1d2": "Command line parameters:\n",
        }[name]
        return [
            (["--help"], 0, lambda out: starts_with_banner(out) and usage in out and "--print_workflows" in out),
            (["--version"], 0, only_banner),
            (
                ["--print_workflows"],
                0,
                lambda out: "Available flowcell + kit combinations are:\n" in out and WORKFLOW_ROW.search(out),
            ),
        ]
    if name == "quarro_barcoder":
        return [
            (["--help"], 0, lambda out: "  quarro_barcoder --print_kits\n" in out and "--barcode_kits" in out),
            # the version line, then the missing input and save paths end the run
            (["--version"], 255, only_banner),
            (["--print_kits"], 0, lambda out: out == KITS),
        ]
    return [
        (["--help"], 0, lambda out: "  quarro_aligner -i <input fastq path> -s <output SAM path>\n" in out),
        (["--version"], 255, only_banner),
    ]


class InstalledPrograms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="quarro-install-")
        cls.root = Path(cls.tmp.name)
        cls.prefix = cls.root / "prefix"
        done = subprocess.run(
            ["cmake", "--install", str(BUILD), "--prefix", str(cls.prefix), "--strip"], capture_output=True, text=True
        )
        if done.returncode != 0:
            raise RuntimeError("cmake --install failed:\n" + done.stdout + done.stderr)
        cls.elsewhere = cls.root / "elsewhere"
        cls.elsewhere.mkdir()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def locations(self):
        yield "build tree", {name: BUILD / "apps" / folder / name for name, folder, _ in PROGRAMS}
        yield "install", {name: self.prefix / "bin" / name for name, _, _ in PROGRAMS}

    def test_install_holds_the_stripped_programs_and_the_bundled_data_only(self):
        self.assertEqual(sorted(p.name for p in self.prefix.iterdir()), ["bin", "share"])
        self.assertEqual([p.name for p in (self.prefix / "share").iterdir()], ["quarro"])
        self.assertEqual(sorted(p.name for p in (self.prefix / "bin").iterdir()), sorted(n for n, _, _ in PROGRAMS))
        data = self.prefix / "share" / "quarro"
        source_data = sorted(str(p.relative_to(SOURCE / "data")) for p in (SOURCE / "data").rglob("*"))
        installed = sorted(str(p.relative_to(data)) for p in data.rglob("*"))
        self.assertEqual(installed, source_data)
        for name, folder, _ in PROGRAMS:
            with self.subTest(program=name):
                sections = section_names(self.prefix / "bin" / name)
                self.assertIn(".text", sections)
                self.assertFalse({s for s in sections if s.startswith(".debug") or s == ".symtab"},
                                 "the installed program keeps its symbols")
                # the build tree's program is the one with them, so the check can fail
                self.assertIn(".symtab", section_names(BUILD / "apps" / folder / name))

    def test_info_commands_from_build_tree_and_install(self):
        for where, exes in self.locations():
            for name, _, banner in PROGRAMS:
                for args, code, check in info_cases(name, exes[name], banner):
                    with self.subTest(where=where, program=name, args=args):
                        done = run(exes[name], args, self.elsewhere)
                        self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                        self.assertTrue(check(done.stdout), done.stdout)
                        if code == 0:
                            self.assertEqual(done.stderr, "")

    def test_program_started_through_a_link_elsewhere_uses_the_installed_data(self):
        link = self.elsewhere / "barcoder-link"
        link.symlink_to(self.prefix / "bin" / "quarro_barcoder")
        done = run(link, ["--print_kits"], self.elsewhere)
        self.assertEqual((done.returncode, done.stdout), (0, KITS), done.stderr)

    def test_short_runs_of_every_installed_program_without_data_path(self):
        bin_ = self.prefix / "bin"
        work = self.root / "runs"
        work.mkdir()
        reads = SOURCE / "tests" / "data" / "simulated" / "multi"

        def ok(exe, args):
            done = run(bin_ / exe, args, work, timeout=300)
            self.assertEqual(done.returncode, 0, f"{exe} {args}\n{done.stdout}\n{done.stderr}")
            return done

        # flowcell and kit resolve to the installed configuration and model
        ok("quarro_basecaller", ["-i", str(reads), "-s", "called", "--flowcell", "FLO-QRO001",
                                 "--kit", "SQK-QRO001", "--fast5_out", "--disable_pings"])
        self.assertTrue(list((work / "called").glob("*.fastq")))
        # the barcoder's default data path is the installed data/barcoding
        ok("quarro_barcoder", ["-i", "called", "-s", "barcoded", "--barcode_kits", "SYN-BC12"])
        self.assertTrue((work / "barcoded" / "barcoding_summary.txt").is_file())
        ok("quarro_aligner", ["-i", "called", "-s", "aligned", "--align_ref",
                              str(SOURCE / "examples" / "reference.fasta")])
        self.assertTrue((work / "aligned" / "alignment_summary.txt").is_file())
        # a configuration named without a folder is read from the installed data
        ok("quarro_basecaller_1d2", ["-c", "dna_qro001_1d2.cfg", "-i", "called/workspace",
                                     "-f", "called/sequencing_summary.txt", "-s", "pairs"])
        self.assertTrue((work / "pairs" / "sequencing_summary.txt").is_file())

        server = subprocess.Popen(
            [str(bin_ / "quarro_basecall_server"), "--port", "auto", "--log_path", "server-logs",
             "-c", "dna_qro001_fast.cfg"],
            cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            port = None
            for line in server.stdout:
                found = re.match(r"Starting server on port: (\d+)", line)
                if found:
                    port = found.group(1)
                    break
            self.assertIsNotNone(port, "the server printed no port")
            ok("quarro_basecaller", ["-i", str(reads), "-s", "client", "-c", "dna_qro001_fast.cfg",
                                     "--port", port, "--disable_pings"])
            self.assertTrue(list((work / "client").glob("*.fastq")))
        finally:
            server.send_signal(signal.SIGINT)
            try:
                server.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                server.kill()
                server.communicate()
        self.assertEqual(server.returncode, 255)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
