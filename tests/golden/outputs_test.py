#!/usr/bin/env python3
"""tarvik-sim's outputs, byte for byte, against a recorded set.

Every shipped scenario and a set of `check` runs (a match, an S3 match, a
divergence, the LPC view, --emit-board, a QEMU capture, the native executor,
a malformed capture) in text, JSON and HTML. A change to the tool's code
that is meant to leave its behaviour alone must leave these files alone; a
change that is meant to alter an output is recorded with --record, and the
diff of tests/data/golden shows what changed.

  outputs_test.py --tool build/tarvik-sim            compare
  outputs_test.py --tool build/tarvik-sim --record   write the record anew

The captures the checks read are recorded inputs too (tests/data/golden/
inputs), so that a change to the module's accesses shows up as a changed
check output, not as a silently regenerated capture.
"""

import argparse
import difflib
import hashlib
import json
import lzma
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
GOLDEN = SOURCE / "tests" / "data" / "golden"
INPUTS = GOLDEN / "inputs"
FORMATS = ("text", "json", "html")

# Captures made once by the tool itself (name, arguments of `boot`).
CAPTURES = [
    ("normal.jsonl", ["boot", "--format", "json", "--trace", "full"]),
    ("s3-request.jsonl",
     ["boot", "--s3", "--request", "--cmos", "valid", "--format", "json", "--trace", "full"]),
]


def csv_with_divergence(jsonl: str) -> str:
    """The normal boot as CSV, with the 40th access's value changed."""
    rows = ["space,dir,width,address,value"]
    n = 0
    for line in jsonl.splitlines():
        event = json.loads(line)
        if event.get("type") != "access" or event["space"] not in ("io", "mem"):
            continue
        n += 1
        value = int(event["value"], 16)
        if n == 40:
            value ^= 0x01
        rows.append(f'{event["space"]},{event["dir"]},{event["width"]},'
                    f'{event["address"]},{value:#x}')
    return "\n".join(rows) + "\n"


def cases():
    """(name, arguments, extra output file or None)."""
    out = []
    for scenario in sorted((SOURCE / "scenarios").glob("*.toml")):
        for fmt in FORMATS:
            out.append((f"run-{scenario.stem}.{fmt}",
                        ["run", "--trace", "full", "--format", fmt, f"scenarios/{scenario.name}"], None))
        out.append((f"run-native-{scenario.stem}.text",
                    ["run", "--executor", "native", "--trace", "summary", f"scenarios/{scenario.name}"], None))
    checks = [
        ("match", ["normal.jsonl"]),
        ("match-s3", ["s3-request.jsonl"]),
        ("divergence", ["divergence.csv"]),
        ("view-lpc", ["--view", "lpc", "normal.jsonl"]),
        ("native", ["--executor", "native", "normal.jsonl"]),
        ("qemu-s3", ["--board", "qemu-q35", "qemu-ovmf-s3-resume.trace.xz"]),
        ("range", ["--to", "200", "normal.jsonl"]),
    ]
    for name, args in checks:
        for fmt in FORMATS:
            out.append((f"check-{name}.{fmt}", ["check", "--format", fmt] + args, None))
    out.append(("check-emit-board.text",
                ["check", "--emit-board", "board.toml", "s3-request.jsonl"], "board.toml"))
    out.append(("check-emit-board-qemu.text",
                ["check", "--board", "qemu-q35", "--emit-board", "board.toml",
                 "qemu-ovmf-s3-resume.trace.xz"], "board.toml"))
    out.append(("check-malformed.text", ["check", "malformed.jsonl"], None))
    for fmt in FORMATS:
        out.append((f"boot-default.{fmt}", ["boot", "--format", fmt], None))
        out.append((f"boot-s3-request.{fmt}",
                    ["boot", "--s3", "--request", "--cmos", "valid", "--trace", "summary",
                     "--format", fmt], None))
    out.append(("version.text", ["--version"], None))
    return out


def run(tool: str, args, cwd: Path) -> bytes:
    p = subprocess.run([tool] + args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = b"== status %d\n== stdout\n" % p.returncode + p.stdout + b"== stderr\n" + p.stderr
    # The default image is named by the build tree's absolute path.
    return re.sub(rb"/\S*/image/TarvikPeim\.efi", b"<build>/image/TarvikPeim.efi", out)


def xz(data: bytes) -> bytes:
    return lzma.compress(data, preset=9)


def prepare_inputs(tool: str, work: Path, record: bool):
    if record:
        INPUTS.mkdir(parents=True, exist_ok=True)
        for name, args in CAPTURES:
            p = subprocess.run([tool] + args, cwd=SOURCE, stdout=subprocess.PIPE, check=False)
            (INPUTS / (name + ".xz")).write_bytes(xz(p.stdout))
        normal = lzma.decompress((INPUTS / "normal.jsonl.xz").read_bytes()).decode()
        (INPUTS / "divergence.csv.xz").write_bytes(xz(csv_with_divergence(normal).encode()))
        lines = normal.splitlines(keepends=True)
        malformed = "".join(lines[:30]) + '{"type":"access","seq":31,"space":"io",\n'
        (INPUTS / "malformed.jsonl.xz").write_bytes(xz(malformed.encode()))
    for f in INPUTS.glob("*.xz"):
        (work / f.stem).write_bytes(lzma.decompress(f.read_bytes()))
    shutil.copy(SOURCE / "tests" / "data" / "qemu-ovmf-s3-resume.trace.xz", work)
    # Scenarios by a relative name, as a user in the repository would give them.
    shutil.copytree(SOURCE / "scenarios", work / "scenarios")


PICTURE = SOURCE / "docs" / "tarvik-sim-report.png"


def picture_is_of_this_page(tool: str, work: Path) -> list:
    """The README's picture was drawn from the page the tool writes now.

    Its page's SHA-256 and arguments sit beside it; --record leaves them
    alone, since only a new picture may change them.
    """
    sidecar = PICTURE.with_suffix(".page.sha256")
    if not sidecar.exists():
        return [f"{sidecar.name}: missing; draw the picture with the report-screenshot target"]
    digest, args = sidecar.read_text().strip().split("  ", 1)
    page = subprocess.run([tool] + args.split(), cwd=work, stdout=subprocess.PIPE).stdout
    if hashlib.sha256(page).hexdigest() != digest:
        return [f"{PICTURE.relative_to(SOURCE)}: drawn from another page than "
                f"`tarvik-sim {args}` writes now; redraw it with "
                "cmake --build build --target report-screenshot"]
    return []


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--record", action="store_true")
    opts = parser.parse_args()
    tool = os.path.abspath(opts.tool)

    failures = []
    with tempfile.TemporaryDirectory(prefix="tarvik-golden-") as tmp:
        work = Path(tmp)
        prepare_inputs(tool, work, opts.record)
        names = set()
        for name, args, extra in cases():
            names.add(name)
            got = run(tool, args, work)
            if extra:
                path = work / extra
                got += b"== " + extra.encode() + b"\n"
                got += path.read_bytes() if path.exists() else b"(not written)\n"
                if path.exists():
                    path.unlink()
            target = GOLDEN / (name + ".xz")
            if opts.record:
                GOLDEN.mkdir(parents=True, exist_ok=True)
                if not target.exists() or lzma.decompress(target.read_bytes()) != got:
                    target.write_bytes(xz(got))
                continue
            if not target.exists():
                failures.append(f"{name}: no recorded output (run with --record)")
                continue
            want = lzma.decompress(target.read_bytes())
            if got != want:
                diff = difflib.unified_diff(
                    want.decode(errors="replace").splitlines(),
                    got.decode(errors="replace").splitlines(),
                    "recorded/" + name, "now/" + name, lineterm="", n=2)
                shown = "\n".join(list(diff)[:40])
                failures.append(f"{name}: differs from the record\n{shown}")
        stale = [p.name for p in GOLDEN.glob("*.xz") if p.name[:-3] not in names]
        for name in stale:
            if opts.record:
                (GOLDEN / name).unlink()
            else:
                failures.append(f"{name}: recorded, but no case makes it")

        failures += picture_is_of_this_page(tool, work)

    if opts.record:
        print(f"recorded {len(names)} outputs in {GOLDEN}")
        for f in failures:
            print(f, file=sys.stderr)
        return 1 if failures else 0
    for f in failures:
        print(f, file=sys.stderr)
    print(f"{len(names) - len(failures)} of {len(names)} outputs as recorded")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
