#!/usr/bin/python3
"""The module built from source in a stock EDK II tree, and the prebuilt one
through its binary INF, boot in a real firmware and do there what their
images do.

From the EDK II snapshot (BaseTools and MdePkg) in TARVIK_EDK2_DIR:
  1. extracts it and builds the BaseTools C tools a volume build needs
     (Common, then GenFw, GenSec, GenFfs, GenFv), once per build tree, under
     TARVIK_EDK2_HOST;
  2. builds TarvikDebugPkg/TarvikDebugPkg.dsc for IA32 with GCC and with
     CLANGPDB (RELEASE), each in a fresh workspace of its own: the
     description maps library classes only, so the INFs carry every flag.
     Each build packs the module into a volume by the PEIM rule with
     Align = Auto (tests/edk2/TarvikSource.fdf), which must put the image on
     its own section alignment (64 bytes for GCC, 32 for CLANGPDB);
  3. builds a volume from the prebuilt image's binary INF and its files, by
     the binary rule with Align = 32 (tests/edk2/TarvikBinary.*);
  4. gives ovmf_insert.py each build's outputs as EDK II writes them, the
     module's <guid>.ffs from GenFfs (State 0x07) and the built volume, each
     put right after the PEI core of Debian's IA32 OVMF; the two must give the
     same firmware, which ovmf_boot.py boots to the shell with --guest-errors,
     and its capture is checked with `tarvik-sim check --board qemu-q35
     --image` of the image.

Environment: TARVIK_EDK2_DIR, TARVIK_EDK2_HOST, TARVIK_SOURCE_DIR,
TARVIK_IMAGE_DIR, TARVIK_SIM. Exit 77 (CTest: skipped) without the snapshot or
a tool, saying what is needed.
"""

import concurrent.futures
import fcntl
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.abspath(os.environ.get(
    "TARVIK_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")))
sys.path.insert(0, os.path.join(SOURCE, "Tools", "ovmf"))
sys.path.insert(0, os.path.join(SOURCE, "Tools", "ffs"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pysupport"))
import pi  # noqa: E402
import te  # noqa: E402
from checks import check, finish, skip as skip_test  # noqa: E402

PYTHON = "/usr/bin/python3"
SNAPSHOT_DIR = os.path.abspath(os.environ.get("TARVIK_EDK2_DIR",
                                              os.path.join(SOURCE, "..", "shared", "edk2")))
HOST = os.path.abspath(os.environ.get("TARVIK_EDK2_HOST",
                                      os.path.join(SOURCE, "build", "edk2-host")))
TARVIK_SIM = os.environ.get("TARVIK_SIM", "")
IMAGE_DIR = os.environ.get("TARVIK_IMAGE_DIR", os.path.join(SOURCE, "build", "image"))
CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
TESTS = os.path.join(SOURCE, "tests", "edk2")
SOURCE_DSC = "TarvikDebugPkg/TarvikDebugPkg.dsc"
TOOLCHAINS = ("GCC", "CLANGPDB")
TARGET = "RELEASE"
BASETOOLS_DIRS = ("Common", "GenFw", "GenSec", "GenFfs", "GenFv")
BINARY_FILES = ("TarvikPeimBinary.inf", "TarvikPeim.efi", "TarvikPeim.depex", "TarvikPeim.ui")
VOLUME = "TARVIKFV.Fv"
MODULE_GUID = "EE44A5B3-6277-4C1C-8CAD-72193EA8BB28"
BOOT_LIMIT = 240


def skip(reason):
    skip_test("the EDK II source build test", reason)


def snapshot():
    found = sorted(glob.glob(os.path.join(SNAPSHOT_DIR, "edk2-*.tar.xz")))
    if not found:
        skip(f"it needs the EDK II snapshot edk2-<commit>.tar.xz (BaseTools and MdePkg) in "
             f"{SNAPSHOT_DIR}, the folder 'shared/edk2' beside the clone; configure with "
             f"-DTARVIK_EDK2_DIR=FOLDER to name another")
    return found[-1]


def run(command, log, **kwargs):
    """Runs command with its output into log; True when it succeeded."""
    with open(log, "w") as fh:
        result = subprocess.run(command, stdout=fh, stderr=subprocess.STDOUT, **kwargs)
    if result.returncode:
        with open(log, errors="replace") as fh:
            tail = fh.read()[-4000:]
        check(False, f"{' '.join(command)[:300]}: exit {result.returncode}; its log "
                     f"{log} ends:\n{tail}")
    return result.returncode == 0


def prepare_tree(tarball):
    """The extracted snapshot with its C tools built, once per build tree and
    snapshot: a stamp names the snapshot the tree was made from."""
    os.makedirs(HOST, exist_ok=True)
    tree = os.path.join(HOST, "edk2")
    stamp = os.path.join(HOST, "tree.stamp")
    info = os.stat(tarball)
    want = (f"{os.path.basename(tarball)} {info.st_size} {int(info.st_mtime)} "
            f"{' '.join(BASETOOLS_DIRS)}\n")
    with open(os.path.join(HOST, "tree.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(stamp) and open(stamp).read() == want and os.path.isdir(tree):
            print(f"EDK II tree {tree}: ready (from {os.path.basename(tarball)})")
            return tree
        t = time.monotonic()
        if os.path.exists(stamp):
            os.remove(stamp)
        shutil.rmtree(tree, ignore_errors=True)
        if not run(["tar", "-xJf", tarball, "-C", HOST], os.path.join(HOST, "extract.log")):
            return None
        if not os.path.isfile(os.path.join(tree, "edksetup.sh")):
            check(False, f"{tarball} holds no edk2/edksetup.sh")
            return None
        jobs = str(os.cpu_count() or 2)
        for directory in BASETOOLS_DIRS:
            if not run(["make", "-C", os.path.join(tree, "BaseTools", "Source", "C", directory),
                        "-j", jobs], os.path.join(HOST, f"basetools-{directory}.log")):
                return None
        with open(stamp, "w") as fh:
            fh.write(want)
        print(f"EDK II tree {tree}: extracted, BaseTools {', '.join(BASETOOLS_DIRS)} built "
              f"in {time.monotonic() - t:.1f} s")
        return tree


class Build:
    """One EDK II build of a volume holding the module."""

    def __init__(self, name, toolchain, dsc, fdf, platform, image=None):
        self.name, self.toolchain, self.dsc, self.fdf = name, toolchain, dsc, fdf
        self.platform = platform
        self.workspace = os.path.join(HOST, f"ws-{name}")
        # The source builds' image is the build's own; the binary one is given.
        self.image = image or os.path.join(self.workspace, "Build", platform,
                                           f"{TARGET}_{toolchain}", "IA32", "TarvikPeim.efi")

    def volume(self):
        return os.path.join(self.workspace, "Build", self.platform,
                            f"{TARGET}_{self.toolchain}", "FV", VOLUME)


def build(tree, b):
    """Builds b's description and flash description in a fresh workspace;
    True when the volume and the image are there."""
    shutil.rmtree(b.workspace, ignore_errors=True)
    os.makedirs(os.path.join(b.workspace, "Conf"))  # edksetup.sh fills it only if it exists
    if b.name == "binary":
        binary = os.path.join(b.workspace, "TarvikBin")
        os.makedirs(binary)
        for name in BINARY_FILES:
            shutil.copy(os.path.join(IMAGE_DIR, name), binary)
    # BaseTools' Python runs on Debian's python3, as the project's tools do.
    env = dict(os.environ, WORKSPACE=b.workspace, PACKAGES_PATH=f"{tree}:{SOURCE}",
               EDK_TOOLS_PATH=os.path.join(tree, "BaseTools"), PYTHON_COMMAND=PYTHON)
    env.pop("MAKEFLAGS", None)
    jobs = max(1, (os.cpu_count() or 2) // len(TOOLCHAINS))
    script = (f'. "{tree}/edksetup.sh" >/dev/null && build -p {b.dsc} --fdf "{b.fdf}" '
              f"-a IA32 -t {b.toolchain} -b {TARGET} -n {jobs}")
    t = time.monotonic()
    if not run(["bash", "-c", script], os.path.join(HOST, f"build-{b.name}.log"),
               cwd=b.workspace, env=env):
        return False
    for path in (b.image, b.volume()):
        if not check(os.path.isfile(path), f"{b.name}: the build made no {path}"):
            return False
    print(f"{b.name}: built with {b.toolchain} in {time.monotonic() - t:.1f} s, image "
          f"{os.path.getsize(b.image)} bytes")
    return True


def genffs_file(b):
    """The module's file as GenFfs wrote it, before GenFv placed it."""
    found = glob.glob(os.path.join(os.path.dirname(b.volume()), "Ffs", f"{MODULE_GUID}*",
                                   f"{MODULE_GUID}.ffs"))
    check(len(found) == 1, f"{b.name}: GenFfs's {MODULE_GUID}.ffs: found {found}")
    return found[0] if len(found) == 1 else None


def check_volume(b):
    """The module's PE32 section in the built volume lies on the image's own
    section alignment, or before memory the PEI core skips it."""
    with open(b.volume(), "rb") as fh:
        volume = fh.read()
    with open(b.image, "rb") as fh:
        section_alignment = te.parse_pe(fh.read()).section_alignment
    fv = pi.parse_fv_header(volume, 0)
    (f,) = [f for f in pi.fv_files(volume, fv) if f.type == pi.FV_FILETYPE_PEIM]
    (pe32,) = [s for s in pi.file_sections(volume, f) if s.type == pi.SECTION_PE32]
    with open(b.image, "rb") as fh:
        check(volume[pe32.body_offset:pe32.end] == fh.read(),
              f"{b.name}: the volume's PE32 section is not the image")
    on_alignment = pe32.body_offset % section_alignment == 0 and \
        f.data_alignment % section_alignment == 0
    check(on_alignment, f"{b.name}: the image lies at volume offset {pe32.body_offset:#x} "
                        f"with file data alignment {f.data_alignment}, off its "
                        f"{section_alignment}-byte section alignment")
    print(f"{b.name}: image at volume offset {pe32.body_offset:#x}, section alignment "
          f"{section_alignment}, file data alignment {f.data_alignment}")


def insert_both(b, work):
    """The firmware with the module put in from GenFfs's file and from the
    built volume, as an integrator has them: both must give the same image,
    which is then booted once."""
    check_volume(b)
    genffs = genffs_file(b)
    if genffs is None:
        return None
    with open(genffs, "rb") as fh:
        check(fh.read()[23] == 0x07, f"{b.name}: {genffs} has not GenFfs's State 0x07")
    from_ffs = insert(f"{b.name}-ffs", genffs, work)
    from_fv = insert(f"{b.name}-fv", b.volume(), work)
    if not from_ffs or not from_fv:
        return None
    with open(from_ffs, "rb") as one, open(from_fv, "rb") as other:
        same = one.read() == other.read()
    if check(same, f"{b.name}: the firmware from {os.path.basename(genffs)} and from "
                   f"{VOLUME} differ"):
        print(f"{b.name}: GenFfs's .ffs and the built {VOLUME} give the same firmware")
    return from_ffs


def insert(name, ffs, work):
    firmware = os.path.join(work, f"OVMF32_CODE-{name}.fd")
    if not run([PYTHON, "-B", os.path.join(SOURCE, "Tools", "ovmf", "ovmf_insert.py"),
                "--placement", "after-core", CODE, ffs, firmware],
               os.path.join(work, f"insert-{name}.log")):
        return None
    return firmware


def boot(name, firmware, work):
    """ovmf_boot.py as an integrator runs it: a cold boot to the shell, its
    capture with the guest_errors lines written for `tarvik-sim check`."""
    trace = os.path.join(work, f"{name}.trace")
    run = subprocess.run([PYTHON, "-B", os.path.join(SOURCE, "Tools", "ovmf", "ovmf_boot.py"),
                          firmware, "--vars", VARS, "--limit", str(BOOT_LIMIT),
                          "--guest-errors", "--trace-out", trace],
                         capture_output=True, text=True, stdin=subprocess.DEVNULL)
    try:
        result = json.loads(run.stdout)
    except ValueError:
        result = {}
    return run.returncode, result, run.stderr.strip(), trace


def check_boot(toolchain, image, booted):
    """The boot reached the shell and its capture matches the image."""
    status, result, stderr, trace = booted
    print(f"{toolchain}: shell {'reached' if result.get('reached_shell') else 'NOT reached'} "
          f"after {result.get('seconds')} s, {result.get('lines')} kept lines")
    if not check(status == 0 and result.get("reached_shell"),
                 f"{toolchain}: ovmf_boot.py exit {status}: {stderr}; serial ends: "
                 f"{result.get('serial_tail')!r}"):
        return
    run = subprocess.run([TARVIK_SIM, "check", "--board", "qemu-q35", "--image", image,
                          "--format", "json", trace], capture_output=True, text=True)
    verdict = json.loads(run.stdout.splitlines()[0]) if run.stdout else {}
    if check(run.returncode == 0 and verdict.get("match"),
             f"{toolchain}: tarvik-sim check --board qemu-q35 --image {image}: exit "
             f"{run.returncode}: {run.stderr.strip()} "
             f"{json.dumps(verdict.get('divergence'))[:2000]}"):
        print(f"{toolchain}: check of its own image matches: {verdict['module_accesses']} "
              f"accesses of the module, {verdict['skipped']} others skipped")


def main():
    tarball = snapshot()
    for tool in ("make", "gcc", "g++", "clang", "lld-link", "tar", "bash", "grep",
                 "qemu-system-i386"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed (scripts/deps.sh --test installs it)")
    if not os.path.exists("/usr/include/uuid/uuid.h"):
        skip("the uuid headers are missing, which GenFw needs (Debian package uuid-dev)")
    for path in (CODE, VARS):
        if not os.path.exists(path):
            skip(f"{path} is missing (Debian package ovmf-ia32)")
    if not os.path.exists(TARVIK_SIM):
        skip(f"build output missing: {TARVIK_SIM!r}")

    for name in BINARY_FILES:
        if not os.path.exists(os.path.join(IMAGE_DIR, name)):
            skip(f"build output missing: {os.path.join(IMAGE_DIR, name)!r}")

    tree = prepare_tree(tarball)
    if tree is None:
        return 1
    source_fdf = os.path.join(TESTS, "TarvikSource.fdf")
    builds = [Build(tc, tc, SOURCE_DSC, source_fdf, "TarvikDebugPkg") for tc in TOOLCHAINS]
    builds.append(Build("binary", "GCC", "tests/edk2/TarvikBinary.dsc",
                        os.path.join(TESTS, "TarvikBinary.fdf"), "TarvikBinary",
                        os.path.join(IMAGE_DIR, "TarvikPeim.efi")))
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(builds)) as pool:
        built = [b for b, ok in zip(builds, pool.map(lambda b: build(tree, b), builds)) if ok]
    work = tempfile.mkdtemp(prefix="edk2-source-build-")
    try:
        firmware = {}
        # Each insertion recompresses the firmware's PEI volume: side by side.
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(built))) as pool:
            for b, fd in zip(built, pool.map(lambda b: insert_both(b, work), built)):
                if fd:
                    firmware[b.name] = (b, fd)
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(firmware))) as pool:
            boots = {name: (b, pool.submit(boot, name, fd, work))
                     for name, (b, fd) in firmware.items()}
            for name, (b, future) in boots.items():
                check_boot(name, b.image, future.result())
    finally:
        shutil.rmtree(work, ignore_errors=True)

    return finish("the source builds and the binary INF's volume boot and match their images")


if __name__ == "__main__":
    sys.exit(main())
