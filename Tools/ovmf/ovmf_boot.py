#!/usr/bin/python3
"""Boots an IA32 OVMF image in qemu-system-i386 (q35, SMM, secure pflash) and
keeps the port accesses that matter to TarvikPeim from QEMU's access trace;
with --s3, suspends it to S3 at the shell and wakes it, and keeps the two halves.

QEMU logs every access that reaches a device region (about 8 million lines a
minute, mostly the ACPI timer), so its log goes through a pipe into grep and
only the kept lines ever reach this process or the disk. QEMU's own messages
stay apart from the log, and when QEMU stops before the shell they are the
reason given.

A cold boot ends once the UEFI shell prompt appears on the serial line, or
at --limit. With --guest-errors the capture also holds QEMU's guest_errors
lines, one for each memory access that nothing decodes, which bring memory
into what `tarvik-sim check` sees. The capture (--trace-out) is in the form
`tarvik-sim check` reads. On a terminal, stderr shows the elapsed time and the
phase reached; elsewhere nothing but the result.

Exit status: 0 when the shell was reached (with --s3, when the machine woke);
1 when QEMU stopped early or no shell came within the limit, with the reason;
2 for bad input (a missing or unfit file, an option out of range), before
QEMU starts. The JSON result goes to stdout.
"""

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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ffs"))
import imagefile  # noqa: E402
import toolcli  # noqa: E402

QEMU = "qemu-system-i386"
DEFAULT_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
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
    if qemu.poll() is not None:
        return
    qemu.terminate()
    try:
        qemu.wait(timeout=10)
    except subprocess.TimeoutExpired:
        qemu.kill()
        qemu.wait()


class _Qemu:
    """QEMU running `cmd`, its log (trace lines, guest_errors lines) written
    into a pipe that grep reads, so only the lines matching `pattern` reach
    this process; QEMU's own messages go to a file of their own."""

    def __init__(self, cmd, pattern, workdir):
        self.messages_path = os.path.join(workdir, "qemu-messages.txt")
        read_end, write_end = os.pipe()
        try:
            with open(self.messages_path, "wb") as messages:
                # QEMU opens its log by name; /dev/fd/N reopens the pipe.
                self.process = subprocess.Popen(
                    cmd + ["-D", f"/dev/fd/{write_end}"], stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=messages, pass_fds=(write_end,))
        finally:
            os.close(write_end)
        try:
            self.grep = subprocess.Popen(["grep", "--line-buffered", "-E", pattern],
                                         stdin=read_end, stdout=subprocess.PIPE, text=True)
        finally:
            os.close(read_end)
        self.kept = []
        self.reader = threading.Thread(target=lambda: self.kept.extend(self.grep.stdout),
                                       daemon=True)
        self.reader.start()

    def alive(self):
        return self.process.poll() is None

    def finish(self):
        """Stops QEMU and waits for the last kept lines."""
        _stop(self.process)
        try:
            self.grep.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.grep.kill()
        self.reader.join(timeout=30)

    def messages(self):
        """What QEMU itself said on stderr, as text."""
        try:
            with open(self.messages_path, "rb") as fh:
                return fh.read()[-2000:].decode("utf-8", "replace").strip()
        except OSError:
            return ""

    def stop_reason(self):
        """Why QEMU stopped by itself, from its exit status and its own messages."""
        status = self.process.returncode
        how = f"exit status {status}" if status >= 0 else f"signal {-status}"
        said = self.messages()
        return f"QEMU stopped by itself ({how})" + (f": {said}" if said else
                                                    ", saying nothing on stderr")


def _tell(progress, text):
    if progress is not None:
        progress(text)


MODULE_PORT_RE = re.compile(r" addr 0x(72|73|25[c-f]) ")


class _Phase:
    """The furthest point of the boot that what QEMU showed proves."""

    def __init__(self):
        self.scanned = 0
        self.module_seen = False

    def __call__(self, kept, serial_seen):
        if not self.module_seen:
            count = len(kept)
            self.module_seen = any(MODULE_PORT_RE.search(line)
                                   for line in kept[self.scanned:count])
            self.scanned = count
        if b"UEFI Interactive Shell" in serial_seen:
            return "shell starting (its startup.nsh countdown)"
        if b"BdsDxe" in serial_seen:
            return "boot manager (BDS)"
        if serial_seen:
            return "firmware writing to the serial line (DXE)"
        if self.module_seen:
            return "PEI, the module's ports seen"
        if kept:
            return "firmware running"
        return "QEMU starting"


def boot(code, vars_template=DEFAULT_VARS, limit=240.0, workdir=None, guest_errors=False,
         progress=None):
    """Boots `code` until the shell prompt or `limit` seconds.

    Returns {reached_shell, seconds, qemu_exited_early, reason, accesses,
    lines, serial_tail}: `lines` are the kept trace lines as QEMU wrote them
    (with guest_errors, its "Invalid read/write" lines too), which
    `tarvik-sim check` reads; `reason` says why no shell came, or is None.
    `progress(text)`, when given, is called about twice a second.
    """
    own_dir = workdir is None
    workdir = workdir or tempfile.mkdtemp(prefix="ovmf-boot-")
    try:
        vars_copy = os.path.join(workdir, "vars.fd")
        shutil.copyfile(vars_template, vars_copy)  # a fresh variable store per boot
        serial = os.path.join(workdir, "serial.log")
        cmd = _machine(code, vars_copy) + ["-serial", f"file:{serial}", "-monitor", "none",
                                           "-trace", "memory_region_ops_*"]
        pattern = GREP_PATTERN
        if guest_errors:
            cmd += ["-d", "guest_errors"]
            pattern = f"{GREP_PATTERN}|{GUEST_ERROR_PATTERN}"
        start = time.monotonic()
        qemu = _Qemu(cmd, pattern, workdir)
        reached = False
        seen = b""
        phase = _Phase()
        try:
            while time.monotonic() - start < limit and qemu.alive():
                time.sleep(0.25)
                try:
                    with open(serial, "rb") as fh:
                        seen = fh.read()
                except FileNotFoundError:
                    pass
                if SHELL_PROMPT in seen:
                    reached = True
                    break
                _tell(progress, f"{time.monotonic() - start:5.1f} s  {phase(qemu.kept, seen)}, "
                                f"{len(qemu.kept)} lines kept")
            seconds = time.monotonic() - start
            exited_early = not qemu.alive() and not reached
        finally:
            qemu.finish()
        if exited_early:
            reason = qemu.stop_reason()
        elif not reached:
            reason = f"no 'Shell> ' on the serial line within {limit:g} s"
        else:
            reason = None
        try:
            with open(serial, "rb") as fh:
                tail = fh.read()[-400:].decode("latin-1")
        except FileNotFoundError:
            tail = ""
        accesses = [a for a in map(parse_line, qemu.kept) if a]
        return {"reached_shell": reached, "seconds": round(seconds, 1),
                "qemu_exited_early": exited_early, "reason": reason,
                "accesses": accesses, "lines": [line.rstrip("\n") for line in qemu.kept],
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

    def __init__(self, path, deadline, alive=lambda: True):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        while True:
            try:
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline or not alive():
                    self.sock.close()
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


def boot_s3(code, vars_template=DEFAULT_VARS, limit=300.0, workdir=None, resume_done=None,
            progress=None):
    """Boots `code` to the shell, suspends to S3 from there and wakes it.

    At the shell it reads the PM base from the LPC bridge's register 0x40
    (`pci 00 1f 00 -i`) and writes SLP_TYP 1 and SLP_EN to PM1_CNT with
    `mm`; once the monitor says the machine is suspended it sends
    `system_wakeup`, and the firmware runs SEC and PEI again, now as an S3
    resume. With no waking vector in the FACS the firmware stops after PEI,
    so the boot ends when `resume_done(resume_lines)` says so, when the
    trace stays quiet for 10 s after the wake, or at `limit`.

    Returns {reached_shell, suspended, woke, pm_base, seconds, reason,
    cold_lines, resume_lines, serial_tail}: the kept trace lines (port
    accesses as in `boot`, and the guest_errors lines) before and after the
    wake; `reason` says which step did not happen, or is None.
    """
    own_dir = workdir is None
    workdir = workdir or tempfile.mkdtemp(prefix="ovmf-s3-")
    result = {"reached_shell": False, "suspended": False, "woke": False, "pm_base": None,
              "reason": None, "cold_lines": [], "resume_lines": [], "serial_tail": ""}
    qemu = serial = monitor = None
    split = None
    start = time.monotonic()
    step = "QEMU starting"

    def show(text):
        _tell(progress, f"{time.monotonic() - start:5.1f} s  {text}, "
                        f"{len(qemu.kept) if qemu else 0} lines kept")

    def alive():
        show(step)
        return qemu.alive()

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
        deadline = start + limit
        qemu = _Qemu(cmd, f"{GREP_PATTERN}|{GUEST_ERROR_PATTERN}", workdir)
        kept = qemu.kept
        try:
            serial = _Socket(serial_path, deadline, qemu.alive)  # the machine starts now
            monitor = _Socket(monitor_path, deadline, qemu.alive)
        except OSError:
            result["reason"] = "QEMU's serial or monitor socket never opened"
            return result
        step = "booting to the shell"
        at = serial.wait_for(SHELL_PROMPT, 0, deadline, alive)
        if at is None:
            result["reason"] = f"no 'Shell> ' on the serial line within {limit:g} s"
            return result
        result["reached_shell"] = True
        step = "at the shell, reading the PM base"
        serial.type("pci 00 1f 00 -i\r")
        end = serial.wait_for(SHELL_PROMPT, at, deadline, alive)
        m = PM_BASE_RE.search(serial.seen(), at, end or len(serial.seen()))
        if end is None or not m:
            result["reason"] = "the shell's `pci 00 1f 00 -i` showed no register 0x40"
            return result
        pm_base = (int(m.group(2), 16) << 8 | int(m.group(1), 16)) & 0xFF80
        result["pm_base"] = pm_base
        # SLP_TYP 1 (bits 12:10) and SLP_EN (bit 13): S3 on this machine.
        step = "suspending to S3"
        serial.type(f"mm {pm_base + 4:x} 2400 -IO -w 2\r")
        since = 0
        while time.monotonic() < deadline and alive():
            monitor.type("info status\r")
            got = monitor.wait_for(b"VM status: ", since, deadline, alive)
            if got is None:
                break
            since = got
            if monitor.wait_for(b"\n", got, deadline, alive) and \
                    monitor.seen()[got:].startswith(b"paused (suspended)"):
                result["suspended"] = True
                break
            time.sleep(0.2)
        if not result["suspended"]:
            result["reason"] = f"the machine was not suspended within {limit:g} s"
            return result
        # A suspended machine makes no accesses: once the pipe has drained,
        # every kept line so far belongs to the cold boot.
        step = "suspended"
        count = -1
        while count != len(kept):
            count = len(kept)
            show(step)
            time.sleep(0.5)
        split = count
        monitor.type("system_wakeup\r")
        result["woke"] = True
        step = "woken, resuming (S3)"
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
        result["seconds"] = round(time.monotonic() - start, 1)
        if serial is not None:
            result["serial_tail"] = serial.seen()[-400:].decode("latin-1")
        for sock in (serial, monitor):
            if sock is not None:
                sock.close()
        if qemu is not None:
            early = not qemu.alive()
            qemu.finish()
            if early and not result["woke"]:
                result["reason"] = qemu.stop_reason()
            if split is not None:
                result["cold_lines"] = [line.rstrip("\n") for line in qemu.kept[:split]]
                result["resume_lines"] = [line.rstrip("\n") for line in qemu.kept[split:]]
        if own_dir:
            shutil.rmtree(workdir, ignore_errors=True)


def check_flash(path, what):
    """InputError unless path holds a flash image QEMU's pflash takes: a
    whole number of 4 KiB blocks with a firmware volume at its start, as
    every OVMF code image and variable store has."""
    data = toolcli.read_input(path, what)
    if len(data) % 0x1000:
        raise toolcli.InputError(f"{path}: {toolcli.describe(data)}, {len(data)} bytes, not a "
                                 f"whole number of 4 KiB flash blocks (expected {what})")
    if data[0x28:0x2C] != b"_FVH":
        raise toolcli.InputError(f"{path}: {toolcli.describe(data)}, with no firmware volume "
                                 f"header at its start (_FVH at 0x28) (expected {what})")


def _terminal_progress():
    """A one-line status on stderr when stderr is a terminal, else None."""
    if not sys.stderr.isatty():
        return None
    last = [0.0]

    def show(text):
        now = time.monotonic()
        if now - last[0] >= 0.5:
            last[0] = now
            sys.stderr.write(f"\r\x1b[Kovmf_boot: {text}")
            sys.stderr.flush()
    show.clear = lambda: (sys.stderr.write("\r\x1b[K"), sys.stderr.flush())
    return show


def _write_lines(path, lines):
    data = "".join(line + "\n" for line in lines).encode()
    try:
        imagefile.write_atomically(path, data, ".ovmf_boot.")
    except OSError as e:
        raise toolcli.InputError(f"{path}: cannot be written ({e.strerror})")


def main(argv=None):
    ap = toolcli.ArgumentParser(__doc__, prog="ovmf_boot.py")
    ap.add_argument("code", help=f"firmware code image, such as {DEFAULT_CODE} with the "
                                 f"module put in by ovmf_insert.py")
    ap.add_argument("--vars", default=DEFAULT_VARS,
                    help=f"variable store, copied afresh for each boot; default: {DEFAULT_VARS}")
    ap.add_argument("--limit", default="240",
                    type=toolcli.number_type("seconds", 1, 24 * 3600),
                    help="seconds to wait for the shell (with --s3, for the whole run); "
                         "decimal, or hex after 0x (010 is ten); default: 240")
    ap.add_argument("--trace-out", metavar="FILE",
                    help="write the kept QEMU log lines to FILE, the capture `tarvik-sim check` "
                         "reads; default: none written")
    ap.add_argument("--guest-errors", action="store_true",
                    help="also keep QEMU's guest_errors lines (memory accesses that nothing "
                         "decodes) in the cold boot's capture; default: off (--s3 always keeps "
                         "them)")
    ap.add_argument("--s3", action="store_true",
                    help="at the shell, suspend to S3 and wake; --trace-out FILE then gets "
                         "the cold boot, FILE.resume the resume, both with guest_errors lines; "
                         "default: off")
    args = ap.parse_args(argv)
    return toolcli.run(lambda: _boot(args), "ovmf_boot")


def _boot(args):
    outputs = [args.trace_out, args.trace_out + ".resume"] if args.s3 else [args.trace_out]
    for path in filter(None, outputs):
        toolcli.check_output(path, "the capture to write")
    check_flash(args.code, "an OVMF code image, such as " + DEFAULT_CODE)
    check_flash(args.vars, "an OVMF variable store, such as " + DEFAULT_VARS)
    for tool, package in ((QEMU, "qemu-system-x86"), ("grep", "grep")):
        if shutil.which(tool) is None:
            raise toolcli.StepFailed(f"{tool} is not installed (Debian package {package})")
    progress = _terminal_progress()
    try:
        if args.s3:
            result = boot_s3(args.code, args.vars, float(args.limit), progress=progress)
        else:
            result = boot(args.code, args.vars, float(args.limit),
                          guest_errors=args.guest_errors, progress=progress)
    finally:
        if progress is not None:
            progress.clear()
    if args.s3:
        if args.trace_out:
            _write_lines(args.trace_out, result["cold_lines"])
            _write_lines(args.trace_out + ".resume", result["resume_lines"])
        for key in ("cold_lines", "resume_lines"):
            result[key] = len(result[key])
        ok = result["woke"]
    else:
        if args.trace_out:
            _write_lines(args.trace_out, result["lines"])
        result["lines"] = len(result["lines"])
        del result["accesses"]
        ok = result["reached_shell"]
    json.dump(result, sys.stdout, indent=1)
    print()
    if not ok:
        print(f"ovmf_boot: {result['reason']}", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
