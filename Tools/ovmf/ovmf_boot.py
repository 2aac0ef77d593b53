#!/usr/bin/python3
"""Boots an IA32 OVMF image in qemu-system-i386 (q35, SMM, secure pflash) and
keeps the port accesses that matter to TarvikPeim from QEMU's access trace.

QEMU logs every access that reaches a device region (about 8 million lines a
minute, mostly the ACPI timer), so the trace goes through a pipe into grep and
only the kept lines ever reach this process or the disk.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

DEFAULT_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
SHELL_PROMPT = b"Shell> "

# CMOS upper bank 0x72/0x73, the delay port 0xED, the EC and board-controller
# ports 0x25C-0x25F, and the PCI configuration pair 0xCF8-0xCFF.
KEPT_PORTS = "72|73|ed|25[c-f]|cf[89a-f]"
GREP_PATTERN = rf"^memory_region_ops_(read|write) .* addr 0x({KEPT_PORTS}) value "
LINE_RE = re.compile(r"memory_region_ops_(read|write) cpu (\d+) mr \S+ addr (0x[0-9a-f]+) "
                     r"value (0x[0-9a-f]+) size (\d) name '([^']*)'")


def parse_line(line):
    """One trace line as {dir, width, port, value, region}, or None."""
    m = LINE_RE.search(line)
    if not m:
        return None
    width = int(m.group(5)) * 8
    # Unclaimed reads are logged as 64-bit all ones; the CPU sees `width` bits.
    value = int(m.group(4), 16) & ((1 << width) - 1)
    return {"dir": "R" if m.group(1) == "read" else "W", "width": width,
            "port": int(m.group(3), 16), "value": value, "region": m.group(6)}


def boot(code, vars_template=DEFAULT_VARS, limit=240.0, workdir=None):
    """Boots `code` until the shell prompt or `limit` seconds.

    Returns {reached_shell, seconds, accesses, lines, serial_tail}: `lines` are
    the kept trace lines as QEMU wrote them, which `tarvik-sim check` reads.
    """
    own_dir = workdir is None
    workdir = workdir or tempfile.mkdtemp(prefix="ovmf-boot-")
    try:
        vars_copy = os.path.join(workdir, "vars.fd")
        shutil.copyfile(vars_template, vars_copy)  # a fresh variable store per boot
        serial = os.path.join(workdir, "serial.log")
        cmd = ["qemu-system-i386", "-machine", "q35,smm=on,accel=tcg", "-m", "256",
               "-global", "driver=cfi.pflash01,property=secure,value=on",
               "-drive", f"if=pflash,format=raw,unit=0,file={code},readonly=on",
               "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}",
               "-display", "none", "-serial", f"file:{serial}", "-net", "none",
               "-monitor", "none", "-trace", "memory_region_ops_*"]
        start = time.monotonic()
        # The trace is written to QEMU's stderr; grep keeps the few lines.
        qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        grep = subprocess.Popen(["grep", "--line-buffered", "-E", GREP_PATTERN],
                                stdin=qemu.stderr, stdout=subprocess.PIPE, text=True)
        qemu.stderr.close()
        kept = []
        reader = threading.Thread(target=lambda: kept.extend(grep.stdout), daemon=True)
        reader.start()
        reached = False
        while time.monotonic() - start < limit and qemu.poll() is None:
            time.sleep(0.25)
            try:
                with open(serial, "rb") as fh:
                    if SHELL_PROMPT in fh.read():
                        reached = True
                        break
            except FileNotFoundError:
                pass
        seconds = time.monotonic() - start
        exited_early = qemu.poll() is not None
        qemu.terminate()
        try:
            qemu.wait(timeout=10)
        except subprocess.TimeoutExpired:
            qemu.kill()
            qemu.wait()
        grep.wait(timeout=30)
        reader.join(timeout=30)
        with open(serial, "rb") as fh:
            tail = fh.read()[-400:].decode("latin-1")
        accesses = [a for a in map(parse_line, kept) if a]
        return {"reached_shell": reached, "seconds": round(seconds, 1),
                "qemu_exited_early": exited_early and not reached,
                "accesses": accesses, "lines": [line.rstrip("\n") for line in kept],
                "serial_tail": tail}
    finally:
        if own_dir:
            shutil.rmtree(workdir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("code", help="firmware code image (e.g. OVMF32_CODE_4M.secboot.fd)")
    ap.add_argument("--vars", default=DEFAULT_VARS, help="variable store to copy per boot")
    ap.add_argument("--limit", type=float, default=240.0, help="seconds to wait for the shell")
    ap.add_argument("--trace-out", metavar="FILE",
                    help="also write the kept QEMU trace lines to FILE (for tarvik-sim check)")
    args = ap.parse_args()
    result = boot(args.code, args.vars, args.limit)
    if args.trace_out:
        with open(args.trace_out, "w") as fh:
            fh.writelines(line + "\n" for line in result["lines"])
    del result["lines"]
    json.dump(result, sys.stdout, indent=1)
    print()
    return 0 if result["reached_shell"] else 1


if __name__ == "__main__":
    sys.exit(main())
