#!/usr/bin/python3
"""The OVMF insertion tool: what it writes, and what it refuses.

For each placement, the written firmware keeps its size, re-reads as the same
layout (every PEI module, moved or not, linked at the volume base plus its
place), and holds the module's image linked where it lies, equal to the
shipped image once the relocation is undone. Bad input gets one error line,
exit 1, and no output file.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

SOURCE = os.environ.get("TARVIK_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "Tools", "ovmf"))
sys.path.insert(0, os.path.join(SOURCE, "Tools", "ffs"))
import ovmf_insert  # noqa: E402
import pi  # noqa: E402

CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
IMAGE_DIR = os.environ.get("TARVIK_IMAGE_DIR", "")
MODULE = os.path.join(IMAGE_DIR, "TarvikPeim.ffs")
EFI = os.path.join(IMAGE_DIR, "TarvikPeim.efi")
TOOL = os.path.join(SOURCE, "Tools", "ovmf", "ovmf_insert.py")

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print(f"FAIL: {message}", flush=True)
    return condition


def run_tool(*args):
    return subprocess.run(["/usr/bin/python3", "-B", TOOL, *args], capture_output=True,
                          text=True)


def image_in(firmware_path, name):
    """(link base, image bytes, volume offset of the image) of file `name`."""
    with open(firmware_path, "rb") as fh:
        fw = ovmf_insert.Firmware(fh.read())  # re-parses: one link base for all
    for f in fw.pei_files():
        if f.name == name:
            (img,) = ovmf_insert.file_images(fw.unpacked, f)
            return img.base, bytes(fw.unpacked[img.start:img.end]), img.start - fw.pei.offset, fw
    return None


def undo_relocation(image, delta):
    """The image with delta taken back off every 32-bit fixup and the base."""
    buf = bytearray(image)
    img = ovmf_insert.Image(buf, 0, len(buf), pi.SECTION_PE32)
    img.rebase((img.base - delta) & 0xFFFFFFFF)
    return bytes(buf)


def main():
    for path in (CODE, VARS, MODULE, EFI):
        if not os.path.exists(path):
            print(f"SKIPPED, NOT PASSED: {path} is missing")
            return 77
    with open(MODULE, "rb") as fh:
        module = fh.read()
    name = pi.parse_ffs(module).name
    with open(EFI, "rb") as fh:
        shipped = fh.read()
    shipped_base = struct.unpack_from("<I", shipped, struct.unpack_from("<I", shipped, 0x3C)[0]
                                      + 4 + 20 + 28)[0]
    work = tempfile.mkdtemp(prefix="ovmf-insert-test-")
    try:
        written = {}
        for placement, expect_offset_below in (("end", None), ("after-core", 0x8000)):
            out = os.path.join(work, f"{placement}.fd")
            run = run_tool("--placement", placement, CODE, MODULE, out)
            if not check(run.returncode == 0, f"{placement}: {run.stderr.strip()}"):
                continue
            written[placement] = out
            check(os.path.getsize(out) == os.path.getsize(CODE), f"{placement}: size changed")
            found = image_in(out, name)
            if not check(found, f"{placement}: module not in the PEI volume"):
                continue
            base, image, offset, fw = found
            check(base == fw.volume_base + offset,
                  f"{placement}: image linked at {base:#x}, lies at {fw.volume_base + offset:#x}")
            check(offset % 32 == 0, f"{placement}: image at {offset:#x}, not 32-byte aligned")
            check(undo_relocation(image, base - shipped_base) == shipped,
                  f"{placement}: image differs from the shipped one beyond its relocation")
            if expect_offset_below:
                check(offset < expect_offset_below,
                      f"after-core: image at {offset:#x}, not right after the PEI core")

        # One error line, exit 1, no output file.
        huge = pi.ffs_file(pi.guid_from_bytes(bytes(range(16))), pi.FV_FILETYPE_PEIM,
                           pi.raw_section(0xC0000), data_checksum=False)
        huge_path = os.path.join(work, "huge.ffs")
        with open(huge_path, "wb") as fh:
            fh.write(huge)
        refusals = [
            ("not this firmware's layout", [VARS, MODULE]),
            ("no room left", [CODE, huge_path]),
            ("already present", [written.get("end", CODE), MODULE]),
            ("already present", [written.get("after-core", CODE), MODULE]),
        ]
        for i, (words, args) in enumerate(refusals):
            out = os.path.join(work, f"refused-{i}.fd")
            for placement in ("end", "after-core"):
                run = run_tool("--placement", placement, *args, out)
                check(run.returncode == 1 and words in run.stderr and
                      len(run.stderr.strip().splitlines()) == 1,
                      f"{words} ({placement}): exit {run.returncode}, {run.stderr.strip()!r}")
                check(not os.path.exists(out), f"{words} ({placement}): output file written")
            check(not [f for f in os.listdir(work) if f.startswith(".ovmf_insert")],
                  "a temporary file was left behind")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
