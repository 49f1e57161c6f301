#!/usr/bin/python3
"""Fails when anything outside crypt/ reaches tv_crypt's private sources (crypt/src/): an include
path in a compile command of the build, a CMake file naming the folder, or an include line. tv_crypt is used
through its public headers at crypt/'s top only, so its GOST code has one home."""
import json
import os
import re
import sys

source_dir = os.path.realpath(os.environ.get("TV_SOURCE_DIR", sys.argv[1] if len(sys.argv) > 1 else "."))
build_dir = os.path.realpath(os.environ.get("TV_BUILD_DIR", sys.argv[2] if len(sys.argv) > 2 else "build"))
crypt_dir = os.path.join(source_dir, "crypt")
private_dir = os.path.join(crypt_dir, "src")
problems = []


def inside(path, folder):
    return os.path.commonpath([os.path.realpath(path), folder]) == folder


def private_header(path):
    return os.path.exists(path) and inside(path, private_dir)


# 1. Compile commands: no translation unit outside crypt/ gets crypt/src (or below) as include path.
with open(os.path.join(build_dir, "compile_commands.json")) as f:
    commands = json.load(f)
for entry in commands:
    file = os.path.join(entry["directory"], entry["file"])
    if inside(file, crypt_dir):
        continue
    text = entry.get("command") or " ".join(entry.get("arguments", []))
    for flag in re.findall(r"(?:-I|-isystem\s*|-iquote\s*)(\S+)", text):
        if inside(os.path.join(entry["directory"], flag), private_dir):
            problems.append(f"{file}: include path {flag}")

# 2. Source lines: no include that names crypt/src, relative or not.
include = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
skip = {".git", "build", "build-tsan"}
for root, dirs, files in os.walk(source_dir):
    dirs[:] = [d for d in dirs if d not in skip and not d.startswith("build")]
    if inside(root, crypt_dir):
        continue
    for name in files:
        path = os.path.join(root, name)
        if name == "CMakeLists.txt" or name.endswith(".cmake"):
            with open(path, errors="replace") as f:
                for number, line in enumerate(f, 1):
                    if "crypt/src" in line:
                        problems.append(f"{path}:{number}: {line.strip()}")
            continue
        if not name.endswith((".c", ".cc", ".cpp", ".h", ".hpp")):
            continue
        with open(path, errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = include.match(line)
                # Relative to the file, or to crypt/ (tv_crypt's public include folder).
                if match and (private_header(os.path.join(root, match.group(1))) or
                              private_header(os.path.join(crypt_dir, match.group(1))) or
                              "crypt/src/" in match.group(1)):
                    problems.append(f"{path}:{number}: {line.strip()}")

for problem in problems:
    print(problem)
print(f"{len(commands)} compile commands checked; {len(problems)} reach crypt/src")
sys.exit(1 if problems else 0)
