#!/usr/bin/env python3
"""Checks that every module of src/ includes only modules on lower floors.

The floors are read from the numbered list under "## Modules only look down" in src/README.md, so
the map and the code cannot drift apart: a sideways or upward include, a module missing from the
list, or a module listed twice fails with the file and line to look at.

    check_floors.py <source root>
"""
import pathlib
import re
import sys

FLOOR_LINE = re.compile(r"^(\d+)\.\s+(.*)$")
MODULE = re.compile(r"`([a-z_0-9]+)/`")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_0-9]+)/')


def read_floors(readme: pathlib.Path) -> dict[str, int]:
    floors: dict[str, int] = {}
    in_section = False
    for line in readme.read_text(encoding="utf-8").splitlines():
        if line.startswith("## "):
            in_section = line.strip() == "## Modules only look down"
            continue
        match = FLOOR_LINE.match(line) if in_section else None
        if not match:
            continue
        for module in MODULE.findall(match.group(2)):
            if module in floors:
                sys.exit(f"{readme}: {module}/ is listed on floors {floors[module]} and {match.group(1)}")
            floors[module] = int(match.group(1))
    if not floors:
        sys.exit(f"{readme}: no numbered floors under '## Modules only look down'")
    return floors


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    floors = read_floors(src / "README.md")
    modules = sorted(p.name for p in src.iterdir() if p.is_dir())
    faults = [f"{src / m}/: a module on no floor of src/README.md" for m in modules if m not in floors]
    faults += [f"{src / m}/: on a floor of src/README.md but not in src/" for m in floors if m not in modules]
    for module in modules:
        if module not in floors:
            continue
        for path in sorted((src / module).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match or match.group(1) == module or match.group(1) not in floors:
                    continue
                other = match.group(1)
                if floors[other] >= floors[module]:
                    where = "sideways" if floors[other] == floors[module] else "upwards"
                    faults.append(f"{path}:{number}: {module}/ (floor {floors[module]}) includes "
                                  f"{other}/ (floor {floors[other]}), {where}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
