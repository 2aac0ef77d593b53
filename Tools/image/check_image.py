#!/usr/bin/python3
"""Checks the IA32 image after linking, and prints its size report.

The build fails when the image is not what integrators expect: a PE32 for
i386 with the EFI boot service driver subsystem, its entry point at
TarvikPeimEntry, base relocations kept, section alignment equal to file
alignment, no imports, and only the sections below. Only the three caches
may be writable.
"""
import re
import sys

import pefile

MACHINE_I386 = 0x014C
SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11
INTENDED_SECTIONS = {".text", ".data", ".reloc"}
WRITABLE_LIMIT = 12  # mPchSeries, mPchGeneration, mAcpiBase
SCN_MEM_WRITE = 0x80000000


def entry_rva_from_map(map_path, image_base):
    with open(map_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            # " 0001:00000238  _TarvikPeimEntry  0000000000000438  object"
            fields = line.split()
            if len(fields) >= 3 and fields[1] == "_TarvikPeimEntry":
                return int(fields[2], 16) - image_base
    return None


def section_name(section):
    return section.Name.rstrip(b"\0").decode("ascii", "replace")


def check(pe, map_path):
    errors = []
    if pe.FILE_HEADER.Machine != MACHINE_I386:
        errors.append(f"machine 0x{pe.FILE_HEADER.Machine:04X}, not i386")
    if pe.OPTIONAL_HEADER.Magic != 0x10B:
        errors.append("not a PE32 optional header")
    if pe.OPTIONAL_HEADER.Subsystem != SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
        errors.append(f"subsystem {pe.OPTIONAL_HEADER.Subsystem}, not EFI boot service driver")
    if pe.OPTIONAL_HEADER.SectionAlignment != pe.OPTIONAL_HEADER.FileAlignment:
        errors.append("section alignment differs from file alignment")
    dirs = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    imports = dirs[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]]
    if imports.Size != 0 or imports.VirtualAddress != 0:
        errors.append("the image imports something")
    relocs = dirs[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    if relocs.Size == 0:
        errors.append("no base relocations")
    if pe.FILE_HEADER.Characteristics & 0x0001:
        errors.append("relocations stripped")
    names = [section_name(s) for s in pe.sections]
    unexpected = sorted(set(names) - INTENDED_SECTIONS)
    if unexpected:
        errors.append(f"unintended sections: {', '.join(unexpected)}")
    writable = sum(s.Misc_VirtualSize for s in pe.sections if s.Characteristics & SCN_MEM_WRITE)
    if writable > WRITABLE_LIMIT:
        errors.append(f"{writable} writable bytes, more than the three caches")
    entry = entry_rva_from_map(map_path, pe.OPTIONAL_HEADER.ImageBase)
    if entry is None:
        errors.append("_TarvikPeimEntry not in the map")
    elif entry != pe.OPTIONAL_HEADER.AddressOfEntryPoint:
        errors.append(f"entry point 0x{pe.OPTIONAL_HEADER.AddressOfEntryPoint:X} is not "
                      f"_TarvikPeimEntry (0x{entry:X})")
    return errors


def report(pe, path):
    import os
    print(f"{path}: {os.path.getsize(path)} bytes")
    print(f"  headers        {pe.OPTIONAL_HEADER.SizeOfHeaders:6d} bytes in file")
    for s in pe.sections:
        flags = "w" if s.Characteristics & SCN_MEM_WRITE else "-"
        print(f"  {section_name(s):<8} {flags}  {s.SizeOfRawData:6d} bytes in file, "
              f"{s.Misc_VirtualSize:6d} used")
    writable = sum(s.Misc_VirtualSize for s in pe.sections if s.Characteristics & SCN_MEM_WRITE)
    print(f"  writable data  {writable:6d} bytes")
    print(f"  image in memory {pe.OPTIONAL_HEADER.SizeOfImage:5d} bytes")


def main(argv):
    want_report = "--report" in argv
    args = [a for a in argv[1:] if a != "--report"]
    if len(args) != 2:
        print("usage: check_image.py [--report] IMAGE MAP", file=sys.stderr)
        return 2
    image, map_path = args
    try:
        pe = pefile.PE(image)
        errors = check(pe, map_path)
    except OSError as e:
        print(f"check_image.py: error: {e.filename}: {e.strerror}", file=sys.stderr)
        return 2
    except pefile.PEFormatError as e:
        print(f"check_image.py: error: {image}: not a PE32 image ({e.value})", file=sys.stderr)
        return 2
    if want_report:
        report(pe, image)
    for e in errors:
        print(f"{image}: {e}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
