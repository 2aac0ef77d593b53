#!/usr/bin/python3
"""Boots an IA32 OVMF image in qemu-system-i386 (q35, SMM, secure pflash) and
keeps the port accesses that matter to TarvikPeim from QEMU's access trace;
with --s3, suspends it to S3 at the shell and wakes it, and keeps the two halves.

QEMU logs every access that reaches a device region (about 8 million lines a
minute, mostly the ACPI timer), so the trace goes through a pipe into grep and
only the kept lines ever reach this process or the disk.
"""

import argparse
import json
import os
import re
import shutil
import socket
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


def _machine(code, vars_copy, *extra):
    """qemu-system-i386 on q35 with SMM, the firmware's code read-only and a
    copy of its variable store in secure pflash, no display and no network."""
    return ["qemu-system-i386", "-machine", "q35,smm=on,accel=tcg", "-m", "256", *extra,
            "-global", "driver=cfi.pflash01,property=secure,value=on",
            "-drive", f"if=pflash,format=raw,unit=0,file={code},readonly=on",
            "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}",
            "-display", "none", "-net", "none"]


def _stop(qemu):
    """Ends QEMU: asked first, killed if it has not gone within 10 s."""
    qemu.terminate()
    try:
        qemu.wait(timeout=10)
    except subprocess.TimeoutExpired:
        qemu.kill()
        qemu.wait()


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
        cmd = _machine(code, vars_copy) + ["-serial", f"file:{serial}", "-monitor", "none",
                                           "-trace", "memory_region_ops_*"]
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
        _stop(qemu)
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


# QEMU's q35 leaves S3 off unless told; with it on, the firmware's ACPI
# tables offer S3 and a write of SLP_TYP 1 with SLP_EN to PM1_CNT suspends.
S3_ON = ["-global", "ICH9-LPC.disable_s3=0"]
# `-d guest_errors` adds a line for each access that nothing decodes, such as
# "Invalid read at addr 0xE00F8084, size 4, region '(null)', reason: rejected".
GUEST_ERROR_PATTERN = r"^Invalid (read|write) at addr "
PM_BASE_RE = re.compile(rb"00000040:\s+([0-9A-Fa-f]{2})\s+([0-9A-Fa-f]{2})")


class _Socket:
    """A QEMU character device or monitor on a Unix socket: what it sent so
    far, and a way to type into it."""

    def __init__(self, path, deadline):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        while True:
            try:
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.data = bytearray()
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.data += chunk

    def seen(self):
        with self.lock:
            return bytes(self.data)

    def wait_for(self, pattern, since, deadline, alive):
        """The offset just past `pattern` once it arrives after `since`, or None."""
        while time.monotonic() < deadline and alive():
            at = self.seen().find(pattern, since)
            if at >= 0:
                return at + len(pattern)
            time.sleep(0.1)
        return None

    def type(self, text):
        # The shell reads the serial line one key at a time; a pause between
        # keys keeps it from dropping any.
        for ch in text.encode():
            self.sock.sendall(bytes([ch]))
            time.sleep(0.01)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def boot_s3(code, vars_template=DEFAULT_VARS, limit=300.0, workdir=None, resume_done=None):
    """Boots `code` to the shell, suspends to S3 from there and wakes it.

    At the shell it reads the PM base from the LPC bridge's register 0x40
    (`pci 00 1f 00 -i`) and writes SLP_TYP 1 and SLP_EN to PM1_CNT with
    `mm`; once the monitor says the machine is suspended it sends
    `system_wakeup`, and the firmware runs SEC and PEI again, now as an S3
    resume. With no waking vector in the FACS the firmware stops after PEI,
    so the boot ends when `resume_done(resume_lines)` says so, when the
    trace stays quiet for 10 s after the wake, or at `limit`.

    Returns {reached_shell, suspended, woke, pm_base, seconds, cold_lines,
    resume_lines, serial_tail}: the kept trace lines (port accesses as in
    `boot`, and the guest_errors lines) before and after the wake.
    """
    own_dir = workdir is None
    workdir = workdir or tempfile.mkdtemp(prefix="ovmf-s3-")
    result = {"reached_shell": False, "suspended": False, "woke": False, "pm_base": None,
              "cold_lines": [], "resume_lines": [], "serial_tail": ""}
    qemu = grep = reader = serial = monitor = None
    kept, split = [], None
    try:
        vars_copy = os.path.join(workdir, "vars.fd")
        shutil.copyfile(vars_template, vars_copy)
        serial_path = os.path.join(workdir, "serial.sock")
        monitor_path = os.path.join(workdir, "monitor.sock")
        cmd = _machine(code, vars_copy, *S3_ON) + [
               "-chardev", f"socket,id=serial0,path={serial_path},server=on,wait=on",
               "-serial", "chardev:serial0",
               "-monitor", f"unix:{monitor_path},server=on,wait=off",
               "-d", "guest_errors", "-trace", "memory_region_ops_*"]
        start = time.monotonic()
        deadline = start + limit
        qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        grep = subprocess.Popen(
            ["grep", "--line-buffered", "-E", f"{GREP_PATTERN}|{GUEST_ERROR_PATTERN}"],
            stdin=qemu.stderr, stdout=subprocess.PIPE, text=True)
        qemu.stderr.close()
        reader = threading.Thread(target=lambda: kept.extend(grep.stdout), daemon=True)
        reader.start()
        alive = lambda: qemu.poll() is None  # noqa: E731
        serial = _Socket(serial_path, deadline)  # the machine starts once this connects
        monitor = _Socket(monitor_path, deadline)

        at = serial.wait_for(SHELL_PROMPT, 0, deadline, alive)
        if at is None:
            return result
        result["reached_shell"] = True
        serial.type("pci 00 1f 00 -i\r")
        end = serial.wait_for(SHELL_PROMPT, at, deadline, alive)
        m = PM_BASE_RE.search(serial.seen(), at, end or len(serial.seen()))
        if end is None or not m:
            return result
        pm_base = (int(m.group(2), 16) << 8 | int(m.group(1), 16)) & 0xFF80
        result["pm_base"] = pm_base
        # SLP_TYP 1 (bits 12:10) and SLP_EN (bit 13): S3 on this machine.
        serial.type(f"mm {pm_base + 4:x} 2400 -IO -w 2\r")
        since = 0
        while time.monotonic() < deadline and alive():
            monitor.type("info status\r")
            got = monitor.wait_for(b"VM status: ", since, deadline, alive)
            if got is None:
                return result
            since = got
            if monitor.wait_for(b"\n", got, deadline, alive) and \
                    monitor.seen()[got:].startswith(b"paused (suspended)"):
                result["suspended"] = True
                break
            time.sleep(0.2)
        if not result["suspended"]:
            return result
        # A suspended machine makes no accesses: once the pipe has drained,
        # every kept line so far belongs to the cold boot.
        count = -1
        while count != len(kept):
            count = len(kept)
            time.sleep(0.5)
        split = count
        monitor.type("system_wakeup\r")
        result["woke"] = True
        quiet_since, seen_count, done_at = time.monotonic(), split, None
        while time.monotonic() < deadline and alive():
            time.sleep(0.25)
            # A second more after the caller's end, for anything that follows it.
            if done_at is None and resume_done is not None and resume_done(kept[split:]):
                done_at = time.monotonic()
            if done_at is not None and time.monotonic() - done_at > 1.0:
                break
            if len(kept) != seen_count:
                quiet_since, seen_count = time.monotonic(), len(kept)
            elif time.monotonic() - quiet_since > 10:
                break
        return result
    finally:
        result["seconds"] = round(time.monotonic() - start, 1) if qemu else 0.0
        if serial is not None:
            result["serial_tail"] = serial.seen()[-400:].decode("latin-1")
        for sock in (serial, monitor):
            if sock is not None:
                sock.close()
        if qemu is not None:
            _stop(qemu)
        if grep is not None:
            grep.wait(timeout=30)
            reader.join(timeout=30)
        if split is not None:
            result["cold_lines"] = [line.rstrip("\n") for line in kept[:split]]
            result["resume_lines"] = [line.rstrip("\n") for line in kept[split:]]
        if own_dir:
            shutil.rmtree(workdir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("code", help="firmware code image (e.g. OVMF32_CODE_4M.secboot.fd)")
    ap.add_argument("--vars", default=DEFAULT_VARS, help="variable store to copy per boot")
    ap.add_argument("--limit", type=float, default=240.0, help="seconds to wait for the shell")
    ap.add_argument("--trace-out", metavar="FILE",
                    help="also write the kept QEMU trace lines to FILE (for tarvik-sim check)")
    ap.add_argument("--s3", action="store_true",
                    help="at the shell, suspend to S3 and wake; --trace-out FILE then gets "
                         "the cold boot, FILE.resume the resume, both with guest_errors lines")
    args = ap.parse_args()
    if args.s3:
        result = boot_s3(args.code, args.vars, args.limit)
        if args.trace_out:
            for path, key in ((args.trace_out, "cold_lines"),
                              (args.trace_out + ".resume", "resume_lines")):
                with open(path, "w") as fh:
                    fh.writelines(line + "\n" for line in result[key])
        for key in ("cold_lines", "resume_lines"):
            result[key] = len(result[key])
        json.dump(result, sys.stdout, indent=1)
        print()
        return 0 if result["woke"] else 1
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
