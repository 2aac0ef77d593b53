#!/usr/bin/python3
"""The delivered FFS files, checked by an independent parser.

Each file is put alone into a minimal firmware volume (erase polarity 1,
free space erased, a pad file where its alignment asks for one), and
Debian's UEFIExtract parses that volume. Its report must show TarvikPeim as
a PEI module with dependency, image and UI sections, valid checksums, no
parse error, and the image body exactly as built, lying on the image's
section alignment.
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = pathlib.Path(os.environ.get("TARVIK_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
IMAGE_DIR = pathlib.Path(os.environ.get("TARVIK_IMAGE_DIR", SOURCE_DIR / "build" / "image"))
sys.path.insert(0, str(SOURCE_DIR / "Tools" / "ffs"))

import inf  # noqa: E402
import pi  # noqa: E402
import te  # noqa: E402

UEFIEXTRACT = "/usr/bin/UEFIExtract"
# UEFIExtract expects a whole x86 flash image, which ends in a volume top
# file; a lone test volume has none. This is the only message it may print.
NO_TOP_FILE = "parse: not a single Volume Top File is found, the image may be corrupted"


class Extracted:
    """What UEFIExtract made of one image: its messages, its report rows
    (depth, type, subtype, base, size, name) and every dumped item's info."""

    def __init__(self, image: bytes, workdir: pathlib.Path):
        self.image = image
        path = workdir / "volume.fd"
        path.write_bytes(image)
        run = subprocess.run([UEFIEXTRACT, str(path), "all"], capture_output=True, text=True,
                             timeout=60)
        self.messages = [m for m in (run.stdout + run.stderr).splitlines() if m.strip()]
        self.rows = []
        report = pathlib.Path(str(path) + ".report.txt").read_text().splitlines()
        for line in report[1:]:
            kind, subtype, base, size, _crc, name = [f.strip() for f in line.split("|", 5)]
            depth = len(name) - len(name.lstrip("-"))
            self.rows.append((depth, kind, subtype, int(base, 16), int(size, 16),
                              name.lstrip("- ")))
        # Dumped items by (subtype, base): their info lines and directory.
        self.items = {}
        for info in pathlib.Path(str(path) + ".dump").rglob("info.txt"):
            fields = {}
            for line in info.read_text().splitlines():
                key, sep, value = line.partition(": ")
                if sep and key not in fields:
                    fields[key] = value
            fields["_text"] = info.read_text()
            self.items[(fields.get("Subtype"), fields.get("Base"))] = (fields, info.parent)

    def item(self, subtype: str, base: int):
        return self.items[(subtype, f"{base:X}h")]

    def children(self, row_index: int):
        depth = self.rows[row_index][0]
        out = []
        for row in self.rows[row_index + 1:]:
            if row[0] <= depth:
                break
            if row[0] == depth + 1:
                out.append(row)
        return out


def module_problems(x: Extracted, file_guid: str, image_subtype: str, image: bytes,
                    pe_data: bytes) -> list[str]:
    """Everything wrong with the one module file in x, as readable lines.
    image is the section body expected, pe_data the PE32 it comes from."""
    problems = [f"UEFIExtract: {m}" for m in x.messages if m != NO_TOP_FILE]
    modules = [i for i, r in enumerate(x.rows) if r[1] == "File" and r[2] == "PEI module"]
    if len(modules) != 1:
        return problems + [f"{len(modules)} PEI modules in the report"]
    _, _, _, file_base, _, name = x.rows[modules[0]]
    if name != f"{file_guid} | TarvikPeim":
        problems.append(f"module listed as {name!r}")
    info, _ = x.item("PEI module", file_base)
    for key, want in (("State", "F8h"), ("Attributes", "50h")):
        if info.get(key) != want:
            problems.append(f"file {key} {info.get(key)}, expected {want}")
    for key in ("Header checksum", "Data checksum"):
        if not info.get(key, "").endswith(", valid"):
            problems.append(f"file {key}: {info.get(key)}")

    sections = x.children(modules[0])
    kinds = [s[2] for s in sections if s[2] != "Raw"]
    if kinds != ["PEI dependency", image_subtype, "UI"]:
        problems.append(f"sections {kinds}")
        return problems
    raw_after_image = [s for s in sections[[s[2] for s in sections].index(image_subtype):]
                       if s[2] == "Raw"]
    if raw_after_image:
        problems.append("filler after the image section")
    depex_info, _ = x.item("PEI dependency", sections[0][3])
    if "Parsed expression:\nTRUE\nEND" not in depex_info["_text"]:
        problems.append("dependency expression is not TRUE, END")
    ui_info, _ = x.item("UI", sections[-1][3])
    if ui_info.get("Text") != "TarvikPeim":
        problems.append(f"UI text {ui_info.get('Text')!r}")

    image_row = next(s for s in sections if s[2] == image_subtype)
    image_info, image_dir = x.item(image_subtype, image_row[3])
    body = (image_dir / "body.bin").read_bytes()
    if body != image:
        problems.append(f"{image_subtype} body differs from the built image")
    # Where the image's base lies when it runs in place.
    base = image_row[3] + int(image_info["Header size"].split("h")[0], 16)
    if image_subtype == "TE image":
        # UEFIExtract's adjusted base is where the TE header lies when the
        # image is at its ImageBase, so the base in place is the body's
        # address minus that distance.
        base -= (int(image_info["Adjusted image base"][:-1], 16) -
                 int(image_info["Image base"][:-1], 16))
    pe = te.parse_pe(pe_data)
    if base % pe.section_alignment:
        problems.append(f"{image_subtype} lands at 0x{base:X}, off its "
                        f"{pe.section_alignment}-byte alignment")
    # Run in place, each section must be found at base + its RVA.
    for s in pe.sections:
        if (x.image[base + s.virtual_address:base + s.virtual_address + s.raw_size] !=
                pe_data[s.raw_offset:s.raw_offset + s.raw_size]):
            problems.append(f"{image_subtype}: {s.name} is not at base + 0x{s.virtual_address:X}")
    return problems


class DeliveredFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        module = inf.read(str(SOURCE_DIR / "TarvikDebugPkg/TarvikPeim/TarvikPeim.inf"))
        cls.file_guid = module.defines["FILE_GUID"].upper()
        cls.efi = (IMAGE_DIR / "TarvikPeim.efi").read_bytes()
        cls.te_image = (IMAGE_DIR / "TarvikPeim.te").read_bytes()
        cls.cases = (  # file, image section as UEFIExtract names it, image body
            ("TarvikPeim.ffs", "PE32 image", cls.efi),
            ("TarvikPeim-te.ffs", "TE image", cls.te_image),
        )

    def extract(self, volume: bytes) -> Extracted:
        workdir = tempfile.TemporaryDirectory(prefix="tarvik-ffs-")
        self.addCleanup(workdir.cleanup)
        return Extracted(volume, pathlib.Path(workdir.name))

    def test_uefiextract_accepts_each_file_in_a_volume(self):
        for filename, subtype, image in self.cases:
            with self.subTest(filename):
                ffs = (IMAGE_DIR / filename).read_bytes()
                x = self.extract(pi.fv_image([ffs]))
                self.assertEqual(module_problems(x, self.file_guid, subtype, image, self.efi),
                                 [])
                self.assertEqual([r[2] for r in x.rows if r[1] == "File"], ["Pad", "PEI module"],
                                 "a pad file puts the module's data on its alignment")

    def test_the_te_image_is_the_pe32_with_its_headers_replaced(self):
        header = te.parse_te(self.te_image)
        pe = te.parse_pe(self.efi)
        self.assertEqual(self.te_image[te.TE_HEADER_SIZE:], self.efi[header.stripped_size:])
        self.assertEqual(header.stripped_size, pe.headers_end)
        self.assertEqual((header.machine, header.subsystem, header.entry_rva, header.sections,
                          header.reloc_directory),
                         (pe.machine, pe.subsystem, pe.entry_rva, len(pe.sections),
                          pe.reloc_directory))

    def test_the_check_catches_a_broken_or_misplaced_file(self):
        ffs = (IMAGE_DIR / "TarvikPeim.ffs").read_bytes()
        volume = pi.fv_image([ffs])
        fv = pi.parse_fv_header(volume)
        corrupt = bytearray(volume)
        corrupt[pi.fv_files(volume, fv)[1].end - 8] ^= 0x01   # one bit of the UI name
        # The same file behind a pad file of the wrong size: its data lands on
        # 8 modulo 32, and so does its image.
        header = volume[:fv.header_length]
        body = pi.pad_file(40) + ffs
        misplaced = header + body + b"\xff" * (len(volume) - len(header) - len(body))
        # A TE file whose header lies 8 bytes off the place that puts its
        # sections on their alignment.
        stripped = te.parse_te(self.te_image).stripped_size
        te_misplaced = pi.module_file(self.file_guid, pi.FV_FILETYPE_PEIM,
                                      pi.DEPEX_ALWAYS, pi.SECTION_TE, self.te_image,
                                      32, (stripped - te.TE_HEADER_SIZE + 8) % 32,
                                      "TarvikPeim").data
        for name, image, subtype, body, expected in (
                ("flipped bit", bytes(corrupt), "PE32 image", self.efi,
                 ["invalid data checksum"]),
                ("misplaced", misplaced, "PE32 image", self.efi,
                 ["unaligned file", "off its 32-byte alignment"]),
                ("TE header off its place", pi.fv_image([te_misplaced]), "TE image",
                 self.te_image, ["off its 32-byte alignment"])):
            with self.subTest(name):
                problems = module_problems(self.extract(image), self.file_guid, subtype,
                                           body, self.efi)
                for expect in expected:
                    self.assertTrue(any(expect in p for p in problems), problems)


if __name__ == "__main__":
    unittest.main(verbosity=2)
