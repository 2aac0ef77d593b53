#!/usr/bin/python3
"""The module under a real PEI Foundation: Debian's IA32 OVMF on QEMU q35.

Puts build/image/TarvikPeim.ffs, and its TE form TarvikPeim-te.ffs, into the
firmware twice each (at the end of the PEI volume, and right after the PEI
core), checks every image with UEFIExtract, boots them and the unmodified
firmware with S3 on, suspends each to S3 from the shell and wakes it through
the monitor, so that the firmware runs PEI again as an S3 resume. The trace
is split at the wake into the cold boot and the resume boot, and the tests
  1. all of them reach the UEFI shell, suspend and wake;
  2. the module ran: its entry-time accesses (CMOS index writes at 0x72, the
     configuration addresses 0x8000F8A4 and 0x8000FA40 at 0xCF8) and its
     callback's EC status polls at 0x25D, which give up after the bound;
     after the PEI core the callback waits for memory (the firmware works in
     between), at the end of the volume it runs at once;
  3. its port accesses, in the order QEMU saw them, equal what the simulator
     predicts for the "qemu-q35" board profile: the cold boot's those of
     `tarvik-sim boot --board qemu-q35`, the resume's those with `--s3`;
  4. `tarvik-sim check --board qemu-q35` on each half's captured trace lines,
     firmware accesses and all, finds a match, with no --from or --to.
  5. the unmodified firmware touches none of the module's ports in either half.

What QEMU cannot show on a resume: the module sends the EC no resume notice,
because the ACPI base it reads at 00:1f.2 register 0x40 is 0 on q35 (so the
PM registers never say S3), and it arms no GPIO pad, because on q35 ECAM is
not at 0xE0000000, so the PCH's device ID reads as 0 and no GPIO table
applies. The two halves differ only in the callback's two device-ID reads,
which reach no device and so show only as QEMU's guest_errors lines.

Environment: TARVIK_IMAGE_DIR (TarvikPeim.ffs), TARVIK_SOURCE_DIR,
TARVIK_SIM (the tarvik-sim program, which gives the prediction). Exit 77 (CTest: skipped)
when a tool or the firmware is missing, saying so loudly.
"""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.environ.get("TARVIK_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "Tools", "ovmf"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pysupport"))
import ovmf_boot  # noqa: E402
from checks import check, finish, skip as skip_test  # noqa: E402

PYTHON = "/usr/bin/python3"
CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
IMAGE_DIR = os.environ.get("TARVIK_IMAGE_DIR", "")
# The shipped file, and its TE form, each in both placements.
MODULES = {"": os.path.join(IMAGE_DIR, "TarvikPeim.ffs"),
           "te-": os.path.join(IMAGE_DIR, "TarvikPeim-te.ffs")}
PLACEMENTS = ("end", "after-core")
TARVIK_SIM = os.environ.get("TARVIK_SIM", "")
# To the shell, then suspend and the resume boot.
S3_LIMIT = 360.0
QEMU_PM_BASE = 0x600

# Ports no firmware code touches on that machine (the control boot checks it),
# so every access to them is the module's.
MODULE_ONLY_PORTS = {0x72, 0x73, 0xED, 0x25C, 0x25D, 0x25E, 0x25F}
CONFIG_ADDRESS_PORT = 0xCF8
CONFIG_DATA_PORTS = range(0xCFC, 0xD00)
MODULE_CONFIG_ADDRESSES = {0x8000F8A4, 0x8000FA40}
EC_COMMAND_PORT = 0x25D
IO_DELAY_PORT = 0xED


def skip(reason):
    skip_test("the QEMU boot test", reason)


def fmt(a):
    return f"{a['dir']}{a['width']} {a['port']:#06x} = {a['value']:#x}"


def select_module_accesses(accesses):
    """The module's port accesses out of a boot's kept trace lines.

    Ports 0x72, 0x73, 0xED and 0x25C-0x25F: every access is the module's.
    0xCF8/0xCFC: the firmware uses the pair too, and its configuration code
    saves 0xCF8 (a read, which sees the module's last address) and later
    writes the saved value back. So an access there is the module's only when
    it is a write of one of the module's two addresses to 0xCF8 that is
    directly followed, among the pair's accesses, by a data-port access; that
    data access is the module's too. The firmware's restore of the same value
    is followed by its next save (a read of 0xCF8), not by a data access; the
    control boot checks that the firmware never uses those addresses itself.
    """
    return [{k: accesses[i][k] for k in ("dir", "width", "port", "value")}
            for i in module_access_indices(accesses)]


def module_access_indices(accesses):
    """Where select_module_accesses finds the module's accesses."""
    pair = [i for i, a in enumerate(accesses)
            if a["port"] == CONFIG_ADDRESS_PORT or a["port"] in CONFIG_DATA_PORTS]
    module_pair = set()
    for k, i in enumerate(pair[:-1]):
        a, nxt = accesses[i], accesses[pair[k + 1]]
        if (a["port"] == CONFIG_ADDRESS_PORT and a["dir"] == "W" and a["width"] == 32 and
                a["value"] in MODULE_CONFIG_ADDRESSES and nxt["port"] in CONFIG_DATA_PORTS):
            module_pair.update((i, pair[k + 1]))
    return [i for i, a in enumerate(accesses) if a["port"] in MODULE_ONLY_PORTS or i in module_pair]


def predict(*extra):
    """What tarvik-sim predicts for one boot of the shipped image on the
    "qemu-q35" board: its trace, as {space, dir, width, address, value, reg}."""
    run = subprocess.run([TARVIK_SIM, "boot", "--board", "qemu-q35", "--format", "json",
                          "--executor", "image", *extra], capture_output=True, text=True)
    check(run.returncode == 0, f"tarvik-sim boot --board qemu-q35 {' '.join(extra)}: "
                               f"exit {run.returncode}: {run.stderr.strip()}")
    trace, summary = [], {}
    for line in run.stdout.splitlines():
        record = json.loads(line)
        if record["type"] == "access":
            trace.append({"space": record["space"], "dir": record["dir"][0].upper(),
                          "width": record["width"],
                          "address": int(record["address"] or "0", 16),
                          "value": int(record["value"], 16), "reg": record["reg"]})
        elif record["type"] == "summary":
            summary = record
    check(summary and not summary["faults"] and not summary["breaches"],
          f"prediction: faults {summary.get('faults')}, breaches {summary.get('breaches')}")
    return {"trace": trace}


def predicted_ports(prediction):
    """The simulator's port accesses to the same ports, in its order."""
    ports = MODULE_ONLY_PORTS | {CONFIG_ADDRESS_PORT} | set(CONFIG_DATA_PORTS)
    return [{"dir": a["dir"], "width": a["width"], "port": a["address"], "value": a["value"]}
            for a in prediction["trace"] if a["space"] == "io" and a["address"] in ports]


def entry_access_count(prediction):
    """How many of the predicted port accesses the entry point makes."""
    ports = MODULE_ONLY_PORTS | {CONFIG_ADDRESS_PORT} | set(CONFIG_DATA_PORTS)
    count = 0
    for a in prediction["trace"]:
        if a["space"] == "pei" and a["reg"] == "entry point returned":
            return count
        count += a["space"] == "io" and a["address"] in ports
    return None


def firmware_lines_between_entry_and_callback(accesses, entry_count):
    """Kept trace lines of the firmware's own between the module's last
    entry-time access and its callback's first."""
    indices = module_access_indices(accesses)
    if entry_count is None or not 0 < entry_count < len(indices):
        return None
    return indices[entry_count] - indices[entry_count - 1] - 1


def longest_poll_run(accesses):
    """The most EC status reads in a row; the delay writes that pace them
    do not break a run."""
    best = run = 0
    for a in accesses:
        if a["port"] == EC_COMMAND_PORT and a["dir"] == "R":
            run += 1
            best = max(best, run)
        elif not (a["port"] == IO_DELAY_PORT and a["dir"] == "W"):
            run = 0
    return best


def poll_limit():
    header = os.path.join(SOURCE, "TarvikDebugPkg", "TarvikPeim", "TarvikPeim.h")
    with open(header) as fh:
        m = re.search(r"#define\s+EC_WAIT_POLL_LIMIT\s+(\d+)", fh.read())
    return int(m.group(1)) if m else None


def compare(name, observed, predicted):
    if observed == predicted:
        print(f"{name}: {len(observed)} module port accesses, equal to the prediction")
        return True
    n = next((i for i, (o, p) in enumerate(zip(observed, predicted)) if o != p),
             min(len(observed), len(predicted)))
    lines = [f"{name}: module port accesses differ from the prediction at #{n} "
             f"(observed {len(observed)}, predicted {len(predicted)})"]
    for i in range(max(0, n - 3), min(max(len(observed), len(predicted)), n + 4)):
        o = fmt(observed[i]) if i < len(observed) else "-"
        p = fmt(predicted[i]) if i < len(predicted) else "-"
        lines.append(f"  #{i:<6} observed {o:<24} predicted {p}{'   <==' if i == n else ''}")
    check(False, "\n".join(lines))
    return False


def check_capture(name, lines, work):
    """tarvik-sim check on the trace lines as QEMU wrote them: the module's
    accesses are picked out of the firmware's by the tool's own rule.
    Returns the boot modes that match, or None."""
    path = os.path.join(work, f"{name}.trace")
    with open(path, "w") as fh:
        fh.writelines(line + "\n" for line in lines)
    run = subprocess.run([TARVIK_SIM, "check", "--board", "qemu-q35", "--format", "json", path],
                         capture_output=True, text=True)
    result = json.loads(run.stdout.splitlines()[0]) if run.stdout else {}
    check(run.returncode == 0 and result.get("match"),
          f"{name}: tarvik-sim check --board qemu-q35: exit {run.returncode}: "
          f"{run.stderr.strip()} {json.dumps(result.get('divergence'))[:2000]}")
    if not result.get("match"):
        return None
    modes = set(result["matching_inputs"]["boot mode"])
    print(f"{name}: check matches: {result['module_accesses']} accesses of the module, "
          f"{result['skipped']} others skipped; boot mode {' or '.join(sorted(modes))}")
    return modes


class PollCount:
    """For boot_s3: true once the resume's trace lines hold as many EC status
    reads as the prediction, the module's last accesses. Counts each line once."""

    def __init__(self, wanted):
        self.wanted, self.lines, self.reads = wanted, 0, 0

    def __call__(self, lines):
        for line in lines[self.lines:]:
            self.reads += line.startswith("memory_region_ops_read") and " addr 0x25d " in line
        self.lines = len(lines)
        return self.reads >= self.wanted


def check_half(name, lines, predicted, limit, work):
    """One half of a boot: the module ran, its port accesses are the
    prediction's, and check finds it in the capture. Returns check's boot modes."""
    observed = select_module_accesses([a for a in map(ovmf_boot.parse_line, lines) if a])
    writes_cf8 = {a["value"] for a in observed
                  if a["port"] == CONFIG_ADDRESS_PORT and a["dir"] == "W"}
    check(any(a["port"] == 0x72 and a["dir"] == "W" for a in observed),
          f"{name}: no CMOS index write at 0x72: the module did not run")
    check(writes_cf8 == MODULE_CONFIG_ADDRESSES,
          f"{name}: configuration addresses at 0xCF8 were "
          f"{sorted(hex(v) for v in writes_cf8)}")
    polls = longest_poll_run(observed)
    check(polls == limit,
          f"{name}: {polls} EC status polls in a row at 0x25D, expected the bound {limit}")
    compare(name, observed, predicted)
    return check_capture(name, lines, work)


def uefiextract_check(path):
    """UEFIExtract parses the image without a word and lists the module."""
    work = tempfile.mkdtemp(prefix="uefiextract-")
    try:
        copy = os.path.join(work, "fw.fd")
        shutil.copyfile(path, copy)
        run = subprocess.run(["UEFIExtract", copy, "all"], capture_output=True, text=True,
                             cwd=work, timeout=120)
        complaints = (run.stdout + run.stderr).strip()
        check(run.returncode == 0 and not complaints,
              f"UEFIExtract on {os.path.basename(path)}: exit {run.returncode}: {complaints}")
        with open(copy + ".report.txt") as fh:
            report = fh.read()
        check(re.search(r"File\s+\|\s+PEI module\s+\|.*\| TarvikPeim\s*$", report, re.M),
              f"UEFIExtract does not list TarvikPeim as a PEI module of "
              f"{os.path.basename(path)}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    for tool in ("qemu-system-i386", "UEFIExtract", "grep"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed (scripts/deps.sh installs it)")
    for path in (CODE, VARS):
        if not os.path.exists(path):
            skip(f"{path} is missing (Debian package ovmf-ia32)")
    for path in (*MODULES.values(), TARVIK_SIM):
        if not os.path.exists(path):
            skip(f"build output missing: {path!r}")

    work = tempfile.mkdtemp(prefix="ovmf-boot-test-")
    try:
        images = {"control": CODE}
        for prefix, module in MODULES.items():
            for placement in PLACEMENTS:
                name = prefix + placement
                out = os.path.join(work, f"OVMF32_CODE-{name}.fd")
                t = time.monotonic()
                run = subprocess.run([PYTHON, "-B",
                                      os.path.join(SOURCE, "Tools/ovmf/ovmf_insert.py"),
                                      "--placement", placement, CODE, module, out],
                                     capture_output=True, text=True)
                print(f"insert {name}: {time.monotonic() - t:.1f} s: "
                      f"{(run.stdout + run.stderr).strip()}")
                if not check(run.returncode == 0, f"{name}: ovmf_insert failed"):
                    continue
                check(os.path.getsize(out) == os.path.getsize(CODE),
                      f"{name}: firmware size changed")
                uefiextract_check(out)
                images[name] = out

        prediction = predict()
        predicted = predicted_ports(prediction)
        predicted_s3 = predicted_ports(predict("--s3"))
        resume_polls = sum(a["port"] == EC_COMMAND_PORT and a["dir"] == "R" for a in predicted_s3)

        # Boots are independent (each has its own copy of the variable store).
        # The control's resume has no module to wait for: it ends when its
        # trace goes quiet.
        workers = min(len(images), max(2, os.cpu_count() or 2))
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            futures = {name: pool.submit(ovmf_boot.boot_s3, path, VARS, S3_LIMIT,
                                         resume_done=None if name == "control"
                                         else PollCount(resume_polls))
                       for name, path in images.items()}
            boots = {name: f.result() for name, f in futures.items()}

        for name, boot in boots.items():
            print(f"boot {name}: shell {'reached' if boot['reached_shell'] else 'NOT reached'}, "
                  f"{'suspended' if boot['suspended'] else 'NOT suspended'}, "
                  f"{'woke' if boot['woke'] else 'did NOT wake'}; {boot['seconds']} s, "
                  f"{len(boot['cold_lines'])} + {len(boot['resume_lines'])} kept trace lines")
            check(boot["reached_shell"] and boot["suspended"] and boot["woke"],
                  f"{name}: shell {boot['reached_shell']}, suspended {boot['suspended']}, "
                  f"woke {boot['woke']} within {S3_LIMIT:.0f} s; serial ends: "
                  f"{boot['serial_tail']!r}")
            check(boot["pm_base"] == QEMU_PM_BASE,
                  f"{name}: PM base {boot['pm_base']}, expected {QEMU_PM_BASE:#x}")
            boot["cold"] = [a for a in map(ovmf_boot.parse_line, boot["cold_lines"]) if a]
            boot["resume"] = [a for a in map(ovmf_boot.parse_line, boot["resume_lines"]) if a]

        # The control boot shows what the firmware does on its own, cold and
        # on a resume, which is what makes the selection of the module's
        # accesses sound.
        for half in ("cold", "resume"):
            control = boots["control"][half]
            check(not [a for a in control if a["port"] in MODULE_ONLY_PORTS],
                  f"control, {half}: the firmware itself touches the module's ports")
            check(not select_module_accesses(control),
                  f"control, {half}: the firmware itself uses the module's configuration "
                  f"addresses")

        limit = poll_limit()
        check(limit is not None, "EC_WAIT_POLL_LIMIT not found in TarvikPeim.h")
        check(longest_poll_run(predicted) == limit,
              f"prediction: longest run of EC status polls is {longest_poll_run(predicted)}, "
              f"not the bound {limit}")
        for name in boots:
            if name == "control":
                continue
            cold_modes = check_half(name, boots[name]["cold_lines"], predicted, limit, work)
            resume_modes = check_half(f"{name} resume", boots[name]["resume_lines"],
                                      predicted_s3, limit, work)
            # The device-ID reads, seen only as guest_errors lines, tell the two apart.
            if cold_modes is not None and resume_modes is not None:
                check("S3" not in cold_modes, f"{name}: check finds S3 in the cold boot")
                check(resume_modes == {"S3"},
                      f"{name} resume: check finds boot mode {sorted(resume_modes)}, not S3")
            # After the PEI core the module runs before memory exists, and the
            # firmware goes on (its configuration accesses show) until memory
            # is installed and the callback runs; at the end of the volume the
            # module is dispatched after memory, so the callback runs at once,
            # inside the registration.
            between = firmware_lines_between_entry_and_callback(
                boots[name]["cold"], entry_access_count(prediction))
            print(f"{name}: {between} firmware trace lines between entry and callback")
            if name.endswith("end"):
                check(between == 0, f"{name}: callback not called at once ({between} firmware "
                                    f"lines between entry and callback)")
            else:
                check(between is not None and between > 0,
                      f"{name}: callback did not wait for memory ({between} firmware "
                      f"lines between entry and callback)")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    return finish()


if __name__ == "__main__":
    sys.exit(main())
