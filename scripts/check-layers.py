#!/usr/bin/env python3
"""Checks every #include of the product code against the README's layers.

The README's "Layers" section lists the folders from the top layer down, one
layer a list item; a layer may name several folders, which are then peers.
A file belongs to the longest listed folder that holds it (nn/layers before
nn). Its project includes ("folder/...") may reach its own folder and the
folders of the layers below; an include of a folder above, of a peer, or of a
folder the list does not name is reported, and so is a source file outside
every listed folder. Tests, benchmarks and fuzz targets link what they test
and are not checked.

Usage: check-layers.py <source root>; exit status 1 when anything is found.
"""

import os
import re
import sys

NOT_LAYERED = {"tests", "bench", "fuzz"}
SOURCE_SUFFIXES = (".h", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_layers(readme):
    """The layers from the top down, each a list of folder names."""
    layers = []
    in_section = False
    with open(readme, encoding="utf-8") as text:
        for line in text:
            if line.startswith("## "):
                in_section = line.strip() == "## Layers"
                continue
            if in_section and line.startswith("- "):
                head = line[2:].split(":", 1)[0]
                folders = re.findall(r"`([^`]+)`", head)
                if folders:
                    layers.append([f.strip("/") for f in folders])
    return layers


def owner(path, rank):
    """The longest listed folder that holds `path`, or None."""
    parts = path.split("/")
    for n in range(len(parts) - 1, 0, -1):
        folder = "/".join(parts[:n])
        if folder in rank:
            return folder
    return None


def source_files(root):
    """Product sources: every .h and .cpp below a top folder with a CMakeLists.txt."""
    for top in sorted(os.listdir(root)):
        base = os.path.join(root, top)
        if top in NOT_LAYERED or top.startswith(".") or not os.path.isfile(
                os.path.join(base, "CMakeLists.txt")):
            continue
        for folder, dirs, files in os.walk(base):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def check(root):
    layers = read_layers(os.path.join(root, "README.md"))
    if not layers:
        return ['README.md has no "## Layers" list']
    # Rank 0 is the top layer; a folder may include folders of a higher rank.
    rank = {folder: i for i, layer in enumerate(layers) for folder in layer}
    tops = {folder.split("/")[0] for folder in rank}
    problems = []
    for path in source_files(root):
        mine = owner(path, rank)
        if mine is None:
            problems.append(f"{path}: in no folder of the layer list")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match or match.group(1).split("/")[0] not in tops:
                    continue
                target = owner(match.group(1), rank)
                where = f"{path}:{number}: includes {match.group(1)}"
                if target is None:
                    problems.append(f"{where}, a folder the layer list does not name")
                elif target != mine and rank[target] <= rank[mine]:
                    relation = "a peer of" if rank[target] == rank[mine] else "above"
                    problems.append(f"{where}, from {target}, {relation} {mine}")
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    problems = check(sys.argv[1])
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) against the layers of README.md")
        return 1
    print("Every include keeps to the layers of README.md.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
