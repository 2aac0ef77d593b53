#!/usr/bin/python3
"""The OVMF insertion tool: what it writes, and what it refuses.

For each placement, the written firmware keeps its size, re-reads as the same
layout (every PEI module, moved or not, linked at the volume base plus its
place), and holds the module's image linked where it lies, equal to the
shipped image once the relocation is undone. The module as GenFfs writes it,
or inside a built volume, gives the same firmware. Bad input gets one error
line that names the file, what it is and what was expected, exit 2, and no
output file.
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


def write(work, name, data):
    path = os.path.join(work, name)
    with open(path, "wb") as fh:
        fh.write(data)
    return path


def check_other_forms(work, written):
    """The module as GenFfs writes it (State 0x07) and inside a built volume
    gives the very firmware the project's own file gives."""
    with open(MODULE, "rb") as fh:
        module = fh.read()
    genffs = bytearray(module)
    genffs[23] = 0x07
    volume = pi.fv_image([pi.pad_file(0x40), module])
    for what, data in (("GenFfs's State", bytes(genffs)), ("a built volume", volume)):
        source = write(work, "form.bin", data)
        out = os.path.join(work, "form.fd")
        run = run_tool("--placement", "after-core", CODE, source, out)
        if check(run.returncode == 0, f"{what}: exit {run.returncode}: {run.stderr.strip()}"):
            with open(out, "rb") as fh, open(written["after-core"], "rb") as same:
                check(fh.read() == same.read(),
                      f"{what}: the firmware differs from the one the project's file gives")
        os.remove(out)


def x64_firmware(work, core_type):
    """The IA32 firmware with its PEI or DXE core's COFF Machine made X64's
    (X64 OVMF built with a 32-bit PEI has only its DXE core so)."""
    with open(CODE, "rb") as fh:
        fw = ovmf_insert.Firmware(fh.read())
    (core,) = [f for f in fw.cores if f.type == core_type]
    (image,) = ovmf_insert.file_images(fw.unpacked, core)
    pe_offset, = struct.unpack_from("<I", fw.unpacked, image.start + 0x3C)
    struct.pack_into("<H", fw.unpacked, image.start + pe_offset + 4, 0x8664)
    ovmf_insert.refresh_file(fw.unpacked, core)
    # The tool only unpacks this firmware: the fastest LZMA preset will do.
    filters = ovmf_insert.LZMA_FILTERS
    ovmf_insert.LZMA_FILTERS = [dict(filters[0], preset=0)]
    try:
        return write(work, f"x64-{core_type}.fd", fw.repack())
    finally:
        ovmf_insert.LZMA_FILTERS = filters


def check_refusals(work, written):
    """Each bad input: exit 2, one line naming the file, what it is and what
    was expected, and no output file."""
    with open(MODULE, "rb") as fh:
        module = fh.read()
    huge = write(work, "huge.ffs", pi.ffs_file(pi.guid_from_bytes(bytes(range(16))),
                                               pi.FV_FILETYPE_PEIM, pi.raw_section(0xC0000),
                                               data_checksum=False))
    cut = write(work, "cut.ffs", module[:3000])
    deleted = bytearray(module)
    deleted[23] = 0xE8   # the deleted bit set on a polarity-1 file
    deleted = write(work, "deleted.ffs", bytes(deleted))
    other = write(work, "other.Fv", pi.fv_image([pi.pad_file(0x40)]))
    text = os.path.join(SOURCE, "README.md")
    efi, te_image = (os.path.join(IMAGE_DIR, n) for n in ("TarvikPeim.efi", "TarvikPeim.te"))
    out = os.path.join(work, "refused.fd")
    refusals = [
        # (what, arguments before the output, [words the message holds], output)
        ("a PE32 image", [CODE, efi], [efi, "a PE32 image", "Tools/ffs/mkffs.py"], out),
        ("a TE image", [CODE, te_image], [te_image, "a TE image", "Tools/ffs/mkffs.py"], out),
        ("text", [CODE, text], ["README.md: text ('# TarvikPeim')", "expected an FFS file"],
         out),
        ("a cut FFS file", [CODE, cut], ["cut short", "3378 bytes, only 3000"], out),
        ("a deleted file", [CODE, deleted], ["State 0xe8", "no valid file"], out),
        ("a volume without it", [CODE, other], ["no file EE44A5B3-", "--guid"], out),
        ("no module file", [CODE, os.path.join(work, "none.ffs")], ["none.ffs: no such file"],
         out),
        ("the variable store", [VARS, MODULE],
         ["OVMF32_VARS_4M.fd", "not this firmware's layout", "expected Debian's IA32 OVMF"],
         out),
        ("X64 firmware", [x64_firmware(work, pi.FV_FILETYPE_PEI_CORE), MODULE],
         ["firmware for X64, not IA32", "COFF Machine 0x8664", "its PEI core"], out),
        ("X64 firmware with a 32-bit PEI", [x64_firmware(work, pi.FV_FILETYPE_DXE_CORE), MODULE],
         ["firmware for X64, not IA32", "COFF Machine 0x8664", "its DXE core"], out),
        ("an FFS file as firmware", [MODULE, MODULE], ["an FFS file (type 0x06)"], out),
        ("no room", [CODE, huge], ["no room left"], out),
        ("already present (end)", [written.get("end", CODE), MODULE], ["already present"], out),
        ("already present (after-core)", [written.get("after-core", CODE), MODULE],
         ["already present"], out),
        ("output a directory", [CODE, MODULE], [f"{work}: is a directory"], work),
        ("output in no directory", [CODE, MODULE], ["does not exist"],
         os.path.join(work, "none", "out.fd")),
    ]
    for what, args, words, output in refusals:
        run = run_tool(*args, output)
        lines = run.stderr.strip().splitlines()
        check(run.returncode == 2 and len(lines) == 1 and
              lines[0].startswith("ovmf_insert: error: ") and
              all(w in run.stderr for w in words) and "Traceback" not in run.stderr,
              f"{what}: exit {run.returncode}, {run.stderr.strip()!r}, expected 2 and {words}")
        check(output == work or not os.path.exists(output), f"{what}: output file written")
    check(not [f for f in os.listdir(work) if f.startswith(".ovmf_insert")],
          "a temporary file was left behind")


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

        check_other_forms(work, written)
        check_refusals(work, written)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
