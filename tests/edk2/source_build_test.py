#!/usr/bin/python3
"""The module built from source in a stock EDK II tree boots in a real
firmware and does there what its own image does.

From the EDK II snapshot (BaseTools and MdePkg) in TARVIK_EDK2_DIR:
  1. extracts it and builds the BaseTools C tools a module build needs
     (Common, then GenFw), once per build tree, under TARVIK_EDK2_HOST;
  2. builds TarvikDebugPkg/TarvikDebugPkg.dsc for IA32 with GCC and with
     CLANGPDB (RELEASE), each in a fresh workspace of its own: the
     description maps library classes only, so the INFs carry every flag;
  3. packs each image into a PEIM file with Tools/ffs/mkffs.py, whose data
     alignment covers that image's own section alignment (64 bytes for GCC,
     32 for CLANGPDB);
  4. puts each right after the PEI core of Debian's IA32 OVMF, boots it to
     the shell, and checks the boot's port trace with
     `tarvik-sim check --board qemu-q35 --image` of that very image.

Environment: TARVIK_EDK2_DIR, TARVIK_EDK2_HOST, TARVIK_SOURCE_DIR, TARVIK_SIM.
Exit 77 (CTest: skipped) without the snapshot or a tool, saying what is needed.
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
import ovmf_boot  # noqa: E402
import pi  # noqa: E402
import te  # noqa: E402

PYTHON = "/usr/bin/python3"
SNAPSHOT_DIR = os.path.abspath(os.environ.get("TARVIK_EDK2_DIR",
                                              os.path.join(SOURCE, "..", "shared", "edk2")))
HOST = os.path.abspath(os.environ.get("TARVIK_EDK2_HOST",
                                      os.path.join(SOURCE, "build", "edk2-host")))
TARVIK_SIM = os.environ.get("TARVIK_SIM", "")
CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
DSC = "TarvikDebugPkg/TarvikDebugPkg.dsc"
MODULE_INF = os.path.join(SOURCE, "TarvikDebugPkg", "TarvikPeim", "TarvikPeim.inf")
TOOLCHAINS = ("GCC", "CLANGPDB")
TARGET = "RELEASE"
BASETOOLS_DIRS = ("Common", "GenFw")
BOOT_LIMIT = 240.0
SKIP = 77

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print(f"FAIL: {message}", flush=True)
    return condition


def skip(reason):
    print("*" * 72)
    print(f"SKIPPED, NOT PASSED: the EDK II source build test did not run: {reason}")
    print("*" * 72, flush=True)
    sys.exit(SKIP)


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
    want = f"{os.path.basename(tarball)} {info.st_size} {int(info.st_mtime)}\n"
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


def build_module(tree, toolchain):
    """Builds the package's DSC in a fresh workspace; the image, or None."""
    workspace = os.path.join(HOST, f"ws-{toolchain}")
    shutil.rmtree(workspace, ignore_errors=True)
    os.makedirs(os.path.join(workspace, "Conf"))  # edksetup.sh fills it only if it exists
    env = dict(os.environ, WORKSPACE=workspace, PACKAGES_PATH=f"{tree}:{SOURCE}",
               EDK_TOOLS_PATH=os.path.join(tree, "BaseTools"))
    env.pop("MAKEFLAGS", None)
    jobs = max(1, (os.cpu_count() or 2) // len(TOOLCHAINS))
    script = (f'. "{tree}/edksetup.sh" >/dev/null && '
              f"build -p {DSC} -a IA32 -t {toolchain} -b {TARGET} -n {jobs}")
    t = time.monotonic()
    if not run(["bash", "-c", script], os.path.join(HOST, f"build-{toolchain}.log"),
               cwd=workspace, env=env):
        return None
    image = os.path.join(workspace, "Build", "TarvikDebugPkg", f"{TARGET}_{toolchain}",
                         "IA32", "TarvikPeim.efi")
    if not check(os.path.isfile(image), f"{toolchain}: the build made no {image}"):
        return None
    print(f"{toolchain}: built {image}, {os.path.getsize(image)} bytes, "
          f"in {time.monotonic() - t:.1f} s")
    return image


def pack(toolchain, image, work):
    """The PEIM file of the image; its data alignment must cover the image's
    section alignment, or before memory the PEI core skips the image."""
    out = os.path.join(work, toolchain)
    os.makedirs(out)
    if not run([PYTHON, "-B", os.path.join(SOURCE, "Tools", "ffs", "mkffs.py"),
                "--inf", MODULE_INF, "--efi", image, "--out-dir", out],
               os.path.join(out, "mkffs.log")):
        return None
    ffs = os.path.join(out, "TarvikPeim.ffs")
    with open(image, "rb") as fh:
        section_alignment = te.parse_pe(fh.read()).section_alignment
    with open(ffs, "rb") as fh:
        data = fh.read()
    f = pi.parse_ffs(data)
    (pe32,) = [s for s in pi.file_sections(data, f) if s.type == pi.SECTION_PE32]
    check(f.data_alignment % section_alignment == 0 and
          (pe32.body_offset - f.data_offset) % section_alignment == 0,
          f"{toolchain}: the file's data alignment {f.data_alignment} and the image's place "
          f"in it do not keep the image's {section_alignment}-byte section alignment")
    print(f"{toolchain}: packed, section alignment {section_alignment}, file data alignment "
          f"{f.data_alignment}")
    return ffs


def insert(toolchain, ffs, work):
    firmware = os.path.join(work, f"OVMF32_CODE-{toolchain}.fd")
    if not run([PYTHON, "-B", os.path.join(SOURCE, "Tools", "ovmf", "ovmf_insert.py"),
                "--placement", "after-core", CODE, ffs, firmware],
               os.path.join(work, f"insert-{toolchain}.log")):
        return None
    return firmware


def check_boot(toolchain, image, boot, work):
    print(f"{toolchain}: shell {'reached' if boot['reached_shell'] else 'NOT reached'} after "
          f"{boot['seconds']} s, {len(boot['lines'])} kept trace lines")
    check(boot["reached_shell"], f"{toolchain}: no 'Shell> ' within {BOOT_LIMIT:.0f} s; "
                                 f"serial ends: {boot['serial_tail']!r}")
    trace = os.path.join(work, f"{toolchain}.trace")
    with open(trace, "w") as fh:
        fh.writelines(line + "\n" for line in boot["lines"])
    result = subprocess.run([TARVIK_SIM, "check", "--board", "qemu-q35", "--image", image,
                             "--format", "json", trace], capture_output=True, text=True)
    verdict = json.loads(result.stdout.splitlines()[0]) if result.stdout else {}
    if check(result.returncode == 0 and verdict.get("match"),
             f"{toolchain}: tarvik-sim check --board qemu-q35 --image {image}: exit "
             f"{result.returncode}: {result.stderr.strip()} "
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

    tree = prepare_tree(tarball)
    if tree is None:
        return 1
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(TOOLCHAINS)) as pool:
        built = dict(zip(TOOLCHAINS, pool.map(lambda tc: build_module(tree, tc), TOOLCHAINS)))
    work = tempfile.mkdtemp(prefix="edk2-source-build-")
    try:
        firmware = {}
        for toolchain, image in built.items():
            ffs = image and pack(toolchain, image, work)
            fd = ffs and insert(toolchain, ffs, work)
            if fd:
                firmware[toolchain] = fd
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(firmware))) as pool:
            boots = {tc: pool.submit(ovmf_boot.boot, fd, VARS, BOOT_LIMIT)
                     for tc, fd in firmware.items()}
            for toolchain, future in boots.items():
                check_boot(toolchain, built[toolchain], future.result(), work)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("the source builds boot and match their own images")
    return 0


if __name__ == "__main__":
    sys.exit(main())
