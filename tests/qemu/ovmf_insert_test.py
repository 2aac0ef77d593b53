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
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pysupport"))
import ovmf_insert  # noqa: E402
import pi  # noqa: E402
from checks import check, finish, skip  # noqa: E402

CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
IMAGE_DIR = os.environ.get("TARVIK_IMAGE_DIR", "")
MODULE = os.path.join(IMAGE_DIR, "TarvikPeim.ffs")
# Each module file with the image it was packed from.
MODULES = ((MODULE, os.path.join(IMAGE_DIR, "TarvikPeim.efi"), pi.SECTION_PE32),
           (os.path.join(IMAGE_DIR, "TarvikPeim-te.ffs"), os.path.join(IMAGE_DIR, "TarvikPeim.te"),
            pi.SECTION_TE))
TOOL = os.path.join(SOURCE, "Tools", "ovmf", "ovmf_insert.py")


def run_tool(*args):
    return subprocess.run(["/usr/bin/python3", "-B", TOOL, *args], capture_output=True,
                          text=True)


def image_in(firmware_path, name):
    """(link base, image bytes, volume offset of the image) of file `name`."""
    with open(firmware_path, "rb") as fh:
        try:
            # Re-reading checks every file and that all modules, moved or
            # not, are linked at one volume base plus their place.
            fw = ovmf_insert.Firmware(fh.read())
        except ovmf_insert.LayoutError as e:
            check(False, f"{os.path.basename(firmware_path)} does not re-read: {e}")
            return None
    for f in fw.pei_files():
        if f.name == name:
            (img,) = ovmf_insert.file_images(fw.unpacked, f)
            return img.base, bytes(fw.unpacked[img.start:img.end]), img.start - fw.pei.offset, fw
    return None


def relocation_problems(placed, shipped, rva_to_offset, reloc_directory, base_field, delta):
    """Where the placed image differs from the shipped one other than by delta
    at each 32-bit fixup its relocation table lists and at its ImageBase."""
    if len(placed) != len(shipped):
        return ["sizes differ"]
    rva, size = reloc_directory
    fixups = [base_field]
    pos = rva + rva_to_offset
    while pos < rva + rva_to_offset + size:
        page, block = struct.unpack_from("<II", shipped, pos)
        for i in range(8, block, 2):
            entry, = struct.unpack_from("<H", shipped, pos + i)
            if entry >> 12 == 3:  # IMAGE_REL_BASED_HIGHLOW
                fixups.append(page + (entry & 0xFFF) + rva_to_offset)
        pos += block
    problems = []
    for at in fixups:
        was, now = (struct.unpack_from("<I", b, at)[0] for b in (shipped, placed))
        if (now - was) & 0xFFFFFFFF != delta & 0xFFFFFFFF:
            problems.append(f"fixup at {at:#x}: {was:#x} -> {now:#x}")
    covered = {at + k for at in fixups for k in range(4)}
    problems += [f"byte {i:#x} changed" for i in range(len(shipped))
                 if shipped[i] != placed[i] and i not in covered][:5]
    if len(fixups) < 2:
        problems.append("no fixups at all")
    return problems


def main():
    for path in (CODE, VARS, *[p for m in MODULES for p in m[:2]]):
        if not os.path.exists(path):
            skip("the OVMF insertion test", f"{path} is missing")
    work = tempfile.mkdtemp(prefix="ovmf-insert-test-")
    try:
        written = {}
        for module_path, shipped_path, section_type in MODULES:
            with open(module_path, "rb") as fh:
                name = pi.parse_ffs(fh.read()).name
            with open(shipped_path, "rb") as fh:
                shipped = fh.read()
            shipped_base = ovmf_insert.Image(bytearray(shipped), 0, len(shipped),
                                             section_type).base
            for placement, expect_offset_below in (("end", None), ("after-core", 0x8000)):
                what = f"{os.path.basename(module_path)} {placement}"
                out = os.path.join(work, f"{os.path.basename(module_path)}-{placement}.fd")
                run = run_tool("--placement", placement, CODE, module_path, out)
                if not check(run.returncode == 0, f"{what}: {run.stderr.strip()}"):
                    continue
                written.setdefault(placement, out)
                check(os.path.getsize(out) == os.path.getsize(CODE), f"{what}: size changed")
                found = image_in(out, name)
                if not check(found, f"{what}: module not in the PEI volume"):
                    continue
                base, image, offset, fw = found
                img = ovmf_insert.Image(bytearray(image), 0, len(image), section_type)
                runs_at = fw.volume_base + offset + img.rva_to_offset
                check(base == runs_at, f"{what}: image linked at {base:#x}, runs at {runs_at:#x}")
                check(runs_at % 32 == 0, f"{what}: image base {runs_at:#x} not on 32 bytes")
                problems = relocation_problems(image, shipped, img.rva_to_offset, img.relocs,
                                               img.base_field, base - shipped_base)
                check(not problems, f"{what}: not the shipped image rebased: {problems[:5]}")
                if expect_offset_below:
                    check(offset < expect_offset_below,
                          f"{what}: image at {offset:#x}, not right after the PEI core")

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
    return finish()


if __name__ == "__main__":
    sys.exit(main())
