#!/usr/bin/env python3
"""tarvik-sim's includes run one way, from the command line down to the board.

Each folder of Tools/tarvik-sim is a room on a floor. A file includes only
its own room and rooms on floors below; two rooms on one floor (check and
report, meaning and capture) know nothing of each other. The simulator, at
the bottom, and the LPC decoder in Tools/lpc include no room of tarvik-sim.

  rooms_check.py [SOURCE_DIR]   check the tree (default: this checkout)
  rooms_check.py --self-test    check the checker on a tree made for it
"""

import re
import sys
import tempfile
from pathlib import Path

FLOORS = {
    "cli": 5,
    "check": 4,
    "report": 4,
    "models": 3,
    "meaning": 2,
    "capture": 2,
    "inputs": 1,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources(folder: Path):
    return sorted(p for p in folder.rglob("*") if p.suffix in (".h", ".cpp"))


def faults(root: Path) -> list[str]:
    found = []
    tool = root / "Tools" / "tarvik-sim"
    rooms = sorted(p.name for p in tool.iterdir() if p.is_dir())
    for room in rooms:
        if room not in FLOORS:
            found.append(f"{tool / room}: a folder on no floor; add it to {Path(__file__).name}")
    for room in rooms:
        for path in sources(tool / room):
            for target in INCLUDE.findall(path.read_text()):
                to = target.split("/")[0]
                if ".." in target.split("/"):
                    found.append(f"{path.relative_to(root)}: includes {target}, past its folder")
                elif to in FLOORS and to != room and FLOORS.get(room, 0) <= FLOORS[to]:
                    where = "beside" if FLOORS.get(room) == FLOORS[to] else "above"
                    found.append(f"{path.relative_to(root)}: includes {target}, a room {where} {room}/")
    # The board, and the LPC room (which knows nothing of the module or the
    # board), include no room of tarvik-sim.
    for below, who in ((root / "Simulator", "the simulator"), (root / "Tools" / "lpc", "Tools/lpc")):
        for path in sources(below) if below.is_dir() else []:
            for target in INCLUDE.findall(path.read_text()):
                if target.split("/")[0] in FLOORS:
                    found.append(f"{path.relative_to(root)}: {who} includes {target}")
    return found


def self_test() -> int:
    cases = [
        # (file, what it includes, a fault?)
        ("cli/A.cpp", "check/B.h", False),
        ("report/A.cpp", "models/B.h", False),
        ("check/A.cpp", "meaning/B.h", False),
        ("check/A.cpp", "check/B.h", False),
        ("check/A.cpp", "report/B.h", True),
        ("report/A.h", "check/B.h", True),
        ("models/A.h", "report/B.h", True),
        ("meaning/A.cpp", "capture/B.h", True),
        ("inputs/A.cpp", "cli/B.h", True),
        ("capture/A.cpp", "../report/B.h", True),
        ("../../Simulator/A.cpp", "meaning/B.h", True),
        ("../../Simulator/A.cpp", "devices/B.h", False),
        ("../lpc/A.cpp", "capture/B.h", True),
        ("../lpc/A.cpp", "lpc/B.h", False),
    ]
    failed = 0
    for file, target, fault in cases:
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            for room in FLOORS:
                (root / "Tools" / "tarvik-sim" / room).mkdir(parents=True)
            (root / "Simulator").mkdir()
            (root / "Tools" / "lpc").mkdir()
            path = (root / "Tools" / "tarvik-sim" / file).resolve()
            path.write_text(f'#include <vector>\n#include "{target}"\n')
            got = bool(faults(root))
        if got != fault:
            print(f"self-test: {file} including {target}: {'a fault' if got else 'clean'}, "
                  f"expected {'a fault' if fault else 'clean'}")
            failed = 1
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        (root / "Tools" / "tarvik-sim" / "attic").mkdir(parents=True)
        (root / "Simulator").mkdir()
        if not faults(root):
            print("self-test: a folder on no floor passed")
            failed = 1
    if not failed:
        print(f"rooms self-test: {len(cases) + 1} cases")
    return failed


def main() -> int:
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]
    found = faults(root)
    for line in found:
        print(line)
    if not found:
        print("rooms: every include of tarvik-sim runs down")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
