#!/usr/bin/python3
"""Tools/ovmf/ovmf_boot.py on bad input: each refused before QEMU starts,
with exit 2 and one line that names the file or option, what it is and what
was expected; a firmware QEMU itself refuses ends with exit 1 and QEMU's own
words as the reason. No case shows a traceback or leaves a capture behind.

Environment: TARVIK_SOURCE_DIR, TARVIK_IMAGE_DIR. Exit 77 (CTest: skipped)
without QEMU or the firmware.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.environ.get("TARVIK_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pysupport"))
from checks import check, finish, skip  # noqa: E402

CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
IMAGE_DIR = os.environ.get("TARVIK_IMAGE_DIR", os.path.join(SOURCE, "build", "image"))
TOOL = os.path.join(SOURCE, "Tools", "ovmf", "ovmf_boot.py")


def run_tool(*args):
    start = time.monotonic()
    run = subprocess.run(["/usr/bin/python3", "-B", TOOL, *args], capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=120)
    return run, time.monotonic() - start


def main():
    for path in (CODE, VARS, os.path.join(IMAGE_DIR, "TarvikPeim.ffs")):
        if not os.path.exists(path):
            skip("the ovmf_boot input test", f"{path} is missing")
    if shutil.which("qemu-system-i386") is None:
        skip("the ovmf_boot input test", "qemu-system-i386 is missing")
    work = tempfile.mkdtemp(prefix="ovmf-boot-inputs-")
    try:
        ffs = os.path.join(IMAGE_DIR, "TarvikPeim.ffs")
        readme = os.path.join(SOURCE, "README.md")
        trace = os.path.join(work, "boot.trace")
        os.mkdir(os.path.join(work, "resume-dir.trace.resume"))
        # Four copies of the 4 MiB image: a flash image, but more than the
        # 8 MiB of firmware QEMU's q35 maps.
        too_big = os.path.join(work, "too-big.fd")
        with open(CODE, "rb") as src, open(too_big, "wb") as dst:
            dst.write(src.read() * 4)
        refused = [
            # (what, arguments, words the one message holds)
            ("no such firmware", [os.path.join(work, "none.fd")],
             ["none.fd: no such file (expected an OVMF code image"]),
            ("a directory as firmware", [work], [f"{work}: is a directory"]),
            ("text as firmware", [readme], ["README.md: text ('# TarvikPeim')",
                                            "not a whole number of 4 KiB flash blocks"]),
            ("an FFS file as firmware", [ffs], ["an FFS file (type 0x06)",
                                                "expected an OVMF code image"]),
            ("a device as the variable store", [CODE, "--vars", os.devnull],
             ["not a regular file (expected an OVMF variable store"]),
            ("text as the variable store", [CODE, "--vars", readme],
             ["expected an OVMF variable store"]),
            ("a negative limit", [CODE, "--limit", "-1"], ["'-1' is not a number"]),
            ("a zero limit", [CODE, "--limit", "0"], ["'0' is out of range for seconds"]),
            ("a limit that is no number", [CODE, "--limit", "zz"],
             ["'zz' is not a number (decimal, or hex after 0x"]),
            ("a capture path that is a directory", [CODE, "--trace-out", work],
             [f"{work}: is a directory"]),
            ("a capture path in no directory",
             [CODE, "--trace-out", os.path.join(work, "no", "boot.trace")], ["does not exist"]),
            ("a resume capture path that is a directory",
             [CODE, "--s3", "--trace-out", os.path.join(work, "resume-dir.trace")],
             ["resume-dir.trace.resume: is a directory"]),
            ("an unknown option", [CODE, "--limt", "5"], ["unrecognized arguments"]),
        ]
        for what, args, words in refused:
            run, seconds = run_tool(*args)
            lines = [line for line in run.stderr.splitlines() if "error:" in line]
            check(run.returncode == 2 and len(lines) == 1 and
                  all(w in run.stderr for w in words) and "Traceback" not in run.stderr,
                  f"{what}: exit {run.returncode}, {run.stderr.strip()!r}, expected 2 and {words}")
            check(seconds < 30, f"{what}: took {seconds:.1f} s, as if QEMU had run")
            check(run.stdout == "", f"{what}: wrote {run.stdout[:200]!r} to stdout")

        run, _ = run_tool(too_big, "--trace-out", trace)
        result = json.loads(run.stdout) if run.stdout.startswith("{") else {}
        reason = result.get("reason") or ""
        check(run.returncode == 1 and result.get("qemu_exited_early") and
              "combined size of system firmware exceeds" in reason and
              reason in run.stderr and "Traceback" not in run.stderr,
              f"firmware QEMU refuses: exit {run.returncode}, {run.stdout[:400]!r}, "
              f"{run.stderr.strip()!r}")
        # An empty capture is still written: the boot ran and saw nothing.
        check(os.path.exists(trace) and os.path.getsize(trace) == 0,
              "firmware QEMU refuses: no empty capture written")
        check(not [f for f in os.listdir(work) if f.startswith(".ovmf_boot")],
              "a temporary file was left behind")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return finish("every bad input to ovmf_boot.py refused with its reason")


if __name__ == "__main__":
    sys.exit(main())
