"""Fails when the folders of the tree include each other in a cycle, when code outside a
folder reaches into that folder's tests (shared test helpers live in tests/support and
tests/fuzz), or when one plug-in folder (plugin1, plugin2, ...) reaches a sibling plug-in folder
by an include or by naming one of its CMake targets (what plug-ins share lives in plugin-common). A folder is a CMake subdirectory (a folder with its own CMakeLists.txt; folders
without one belong to the nearest one above). Includes are followed from every translation unit
of compile_commands.json with that unit's own include paths, so a header name is resolved as the
compiler resolves it; CMake files are read for paths into another folder's tests.

usage: folder_layout_check.py [SOURCE_DIR BUILD_DIR] (or TV_SOURCE_DIR, TV_BUILD_DIR)
"""
import json
import os
import re
import shlex
import sys

source_dir = os.path.realpath(os.environ.get("TV_SOURCE_DIR", sys.argv[1] if len(sys.argv) > 1 else "."))
build_dir = os.path.realpath(os.environ.get("TV_BUILD_DIR", sys.argv[2] if len(sys.argv) > 2 else "build"))
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

# Cycles known and left for later, as sorted folder tuples. Each names why it stays.
KNOWN = set()


def inside(path):
    return path.startswith(source_dir + os.sep) and not path.startswith(build_dir + os.sep)


folder_cache = {}


def folder_of(path):
    directory = os.path.dirname(path)
    if directory in folder_cache:
        return folder_cache[directory]
    probe = directory
    while probe != source_dir and not os.path.exists(os.path.join(probe, "CMakeLists.txt")):
        probe = os.path.dirname(probe)
    folder = os.path.relpath(probe, source_dir)
    folder_cache[directory] = folder
    return folder


def include_dirs(command):
    args = command.get("arguments") or shlex.split(command["command"])
    dirs = []
    for i, arg in enumerate(args):
        for flag in ("-I", "-isystem", "-iquote"):
            if arg == flag and i + 1 < len(args):
                dirs.append(args[i + 1])
            elif arg.startswith(flag) and len(arg) > len(flag):
                dirs.append(arg[len(flag):])
    base = command["directory"]
    return [os.path.realpath(os.path.join(base, d)) for d in dirs]


def includes_of(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as handle:
            return [m.group(1) for m in map(INCLUDE.match, handle) if m]
    except OSError:
        return []


edges = {}  # folder -> {folder: example "a -> b"}
with open(os.path.join(build_dir, "compile_commands.json")) as handle:
    commands = json.load(handle)
seen_units = set()
for command in commands:
    unit = os.path.realpath(os.path.join(command["directory"], command["file"]))
    if not inside(unit):
        continue
    dirs = include_dirs(command)
    key = (unit, tuple(dirs))
    if key in seen_units:
        continue
    seen_units.add(key)
    stack, visited = [unit], set()
    while stack:
        current = stack.pop()
        if current in visited:
            continue
        visited.add(current)
        for name in includes_of(current):
            for directory in [os.path.dirname(current)] + dirs:
                candidate = os.path.realpath(os.path.join(directory, name))
                if os.path.isfile(candidate):
                    break
            else:
                continue
            if not inside(candidate):
                continue
            a, b = folder_of(current), folder_of(candidate)
            if a != b:
                edges.setdefault(a, {}).setdefault(
                    b, f"{os.path.relpath(current, source_dir)} -> {os.path.relpath(candidate, source_dir)}")
            stack.append(candidate)

# Strongly connected components (Tarjan, iterative enough for a few hundred folders).
sys.setrecursionlimit(10000)
index, low, on_stack, stack, components = {}, {}, set(), [], []


def connect(node):
    index[node] = low[node] = len(index)
    stack.append(node)
    on_stack.add(node)
    for nxt in edges.get(node, {}):
        if nxt not in index:
            connect(nxt)
            low[node] = min(low[node], low[nxt])
        elif nxt in on_stack:
            low[node] = min(low[node], index[nxt])
    if low[node] == index[node]:
        component = []
        while True:
            member = stack.pop()
            on_stack.discard(member)
            component.append(member)
            if member == node:
                break
        if len(component) > 1:
            components.append(tuple(sorted(component)))


for node in sorted(set(edges) | {b for targets in edges.values() for b in targets}):
    if node not in index:
        connect(node)

problems = [c for c in components if c not in KNOWN]
for component in problems:
    print("folder cycle: " + " <-> ".join(component))
    for a in component:
        for b, example in sorted(edges.get(a, {}).items()):
            if b in component:
                print(f"  {example}")
stale = [c for c in KNOWN if c not in components]
for component in stale:
    print("known cycle no longer present (drop it from KNOWN): " + " <-> ".join(component))


def tests_owner(folder):
    """The folder whose tests these are ("host/token" for "host/token/tests/x"), or None for a
    folder that is no test folder or is shared (the top-level tests/)."""
    parts = folder.split(os.sep)
    if "tests" not in parts[1:]:
        return None
    return os.sep.join(parts[: parts.index("tests", 1)])


def within(folder, owner):
    return folder == owner or folder.startswith(owner + os.sep)


reaches = []
for a, targets in sorted(edges.items()):
    for b, example in sorted(targets.items()):
        owner = tests_owner(b)
        if owner is not None and not within(a, owner):
            reaches.append(example)

# CMake paths into a folder's tests/ from outside that folder (sources, include folders, scripts).
CMAKE_PATH = re.compile(r"\$\{(?:CMAKE|PROJECT)_SOURCE_DIR\}/([\w./-]+)")
for directory, subdirs, files in os.walk(source_dir):
    # Build trees (any, not just BUILD_DIR) and hidden folders hold no sources.
    if "CMakeCache.txt" in files or os.sep + "." in directory:
        subdirs.clear()
        continue
    for name in files:
        if name != "CMakeLists.txt" and not name.endswith(".cmake"):
            continue
        path = os.path.join(directory, name)
        here = os.path.relpath(directory, source_dir)
        for match in CMAKE_PATH.finditer(open(path, encoding="utf-8", errors="replace").read()):
            target = os.path.normpath(match.group(1))
            owner = tests_owner(target)
            if owner is not None and not within(here, owner):
                reaches.append(f"{os.path.relpath(path, source_dir)} -> {target}")

# Sibling plug-in folders, each with everything below it, never reach each other.
SIBLING = re.compile(r"plugin\d+$")


def sibling_of(folder):
    top = folder.split(os.sep)[0]
    return top if SIBLING.match(top) else None


def crosses(a, b):
    return sibling_of(a) is not None and sibling_of(b) is not None and sibling_of(a) != sibling_of(b)


crossings = []
for a, targets in sorted(edges.items()):
    for b, example in sorted(targets.items()):
        if crosses(a, b):
            crossings.append("includes " + example)

DEFINE = re.compile(r"\b(?:add_library|add_executable|add_custom_target|tv_add_gtest|tv_add_fuzzer)"
                    r"\s*\(\s*([\w.+-]+)")
CALL = re.compile(r"\b\w+\s*\(([^()]*)\)")
NAME = re.compile(r"[\w.+-]+")
cmake_files = {}
for directory, subdirs, files in os.walk(source_dir):
    if "CMakeCache.txt" in files or os.sep + "." in directory:
        subdirs.clear()
        continue
    for name in files:
        if name == "CMakeLists.txt" or name.endswith(".cmake"):
            path = os.path.join(directory, name)
            text = open(path, encoding="utf-8", errors="replace").read()
            cmake_files[path] = re.sub(r"#[^\n]*", "", text)
target_folder = {}
for path, text in cmake_files.items():
    for match in DEFINE.finditer(text):
        target_folder[match.group(1)] = os.path.relpath(os.path.dirname(path), source_dir)
for path, text in sorted(cmake_files.items()):
    here = os.path.relpath(os.path.dirname(path), source_dir)
    for call in CALL.finditer(text):
        for word in set(NAME.findall(call.group(1))):
            there = target_folder.get(word)
            if there is not None and crosses(here, there):
                crossings.append(f"uses target {word} of {there}: {os.path.relpath(path, source_dir)}")

for example in reaches:
    print("reaches into another folder's tests: " + example)
for example in sorted(set(crossings)):
    print("plug-in reaches its sibling: " + example)
print(f"{len(seen_units)} units, {len(edges)} folders with outgoing includes, "
      f"{len(components)} cycles ({len(problems)} new), {len(reaches)} reaches into other tests, "
      f"{len(set(crossings))} reaches between sibling plug-ins")
sys.exit(1 if problems or stale or reaches or crossings else 0)
