#!/usr/bin/python3
"""The shipped PE32 is the linker's image with compact headers: the same
sections, moved down by whole alignments, with every pointer into the image
and every base relocation moved with them, and a map that says where the
symbols now are."""
import os
import pathlib
import struct
import sys
import unittest

SOURCE_DIR = pathlib.Path(os.environ.get("TARVIK_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
IMAGE_DIR = pathlib.Path(os.environ.get("TARVIK_IMAGE_DIR", SOURCE_DIR / "build" / "image"))
sys.path.insert(0, str(SOURCE_DIR / "Tools" / "ffs"))
sys.path.insert(0, str(SOURCE_DIR / "Tools" / "image"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "package"))

import compact_headers  # noqa: E402
import te  # noqa: E402
from pi_format_test import without_data_bytes  # noqa: E402

LINKED = IMAGE_DIR / "obj" / "TarvikPeim.linked.efi"


def fixups(image: bytes) -> list[int]:
    pe = te.parse_pe(image)
    rva, size = pe.reloc_directory

    def offset(r):
        s = next(s for s in pe.sections if s.virtual_address <= r < s.virtual_address + s.raw_size)
        return s.raw_offset + r - s.virtual_address
    return compact_headers.read_fixups(image, offset, rva, size)


def symbols(map_text: str) -> dict[str, tuple[str, int]]:
    out = {}
    for line in map_text.splitlines():
        fields = line.split()
        if len(fields) >= 3 and ":" in fields[0] and fields[1].startswith(("_", "?")):
            out[fields[1]] = (fields[0], int(fields[2], 16))
    return out


class ShippedImage(unittest.TestCase):
    def setUp(self):
        self.linked = LINKED.read_bytes()
        self.shipped = (IMAGE_DIR / "TarvikPeim.efi").read_bytes()
        self.old, self.new = te.parse_pe(self.linked), te.parse_pe(self.shipped)
        self.shift = self.old.sections[0].virtual_address - self.new.sections[0].virtual_address

    def test_headers_hold_no_stub_and_only_the_directories_in_use(self):
        self.assertEqual(struct.unpack_from("<I", self.shipped, 0x3C)[0], 64)
        dir_count, = struct.unpack_from("<I", self.shipped, 64 + 24 + 92)
        self.assertEqual(dir_count, te.DIRECTORY_BASERELOC + 1)
        headers = self.new.headers_end + te.SECTION_HEADER_SIZE * len(self.new.sections)
        self.assertEqual(self.new.sections[0].virtual_address,
                         -(-headers // self.new.file_alignment) * self.new.file_alignment)
        self.assertGreater(self.shift, 0)
        self.assertEqual(self.shift % self.new.section_alignment, 0)

    def test_sections_are_the_linked_ones_with_every_pointer_moved(self):
        self.assertEqual(self.new.entry_rva, self.old.entry_rva - self.shift)
        self.assertEqual(self.new.size_of_image, self.old.size_of_image - self.shift)
        moved = [rva - self.shift for rva in fixups(self.linked)]
        self.assertEqual(fixups(self.shipped), moved)
        expected = bytearray(self.linked[self.old.sections[0].raw_offset:])
        base = self.new.sections[0].virtual_address
        for rva in moved:
            target, = struct.unpack_from("<I", expected, rva - base)
            struct.pack_into("<I", expected, rva - base, target - self.shift)
        reloc = self.new.reloc_directory[0] - base
        expected[reloc:reloc + self.new.reloc_directory[1]] = \
            self.shipped[self.new.reloc_directory[0]:sum(self.new.reloc_directory)]
        self.assertEqual(self.shipped[base:], bytes(expected))
        for old, new in zip(self.old.sections, self.new.sections):
            self.assertEqual((new.name, new.virtual_address, new.raw_offset),
                             (old.name, old.virtual_address - self.shift,
                              old.raw_offset - self.shift))

    def test_map_gives_each_symbol_its_moved_address(self):
        old = symbols((IMAGE_DIR / "obj" / "TarvikPeim.linked.map").read_text())
        new = symbols((IMAGE_DIR / "TarvikPeim.map").read_text())
        self.assertIn("_TarvikPeimEntry", new)
        self.assertEqual(new, {name: (place, address - self.shift)
                               for name, (place, address) in old.items()})
        self.assertEqual(new["_TarvikPeimEntry"][1], self.new.entry_rva)

    def test_data_of_zeros_with_no_file_bytes_still_runs_in_place(self):
        # The linker leaves a .data of zeros out of the file: compacted, then
        # laid out for execution in place, it is the image with .data cleared.
        fixture, expected = without_data_bytes(self.linked)
        compacted, shift = compact_headers.compact(fixture)
        self.assertEqual(shift, self.shift)
        self.assertEqual(te.xip_layout(compacted), compact_headers.compact(expected)[0])


class Relocations(unittest.TestCase):
    def test_blocks_are_per_page_and_padded_to_four_bytes(self):
        for rvas in ([0x10], [0x10, 0x20], [0xFFC, 0x1000, 0x1004, 0x2FF0], []):
            with self.subTest(rvas=rvas):
                blocks = compact_headers.relocation_blocks(rvas)
                self.assertEqual(len(blocks) % 4, 0)
                self.assertEqual(compact_headers.read_fixups(blocks, lambda r: r, 0, len(blocks)),
                                 rvas)

    def test_unknown_entries_and_broken_blocks_are_refused(self):
        cases = [
            ("type 10", struct.pack("<IIHH", 0x1000, 12, 0xA000, 0)),
            ("size 6", struct.pack("<IIH", 0x1000, 6, 0x3000)),
            ("past its end", struct.pack("<IIHH", 0x1000, 16, 0x3000, 0)),
        ]
        for name, data in cases:
            with self.subTest(name):
                with self.assertRaises(compact_headers.LayoutError):
                    compact_headers.read_fixups(data, lambda r: r, 0, len(data))

    def test_images_that_cannot_move_are_refused(self):
        linked = LINKED.read_bytes()
        opt = struct.unpack_from("<I", linked, 0x3C)[0] + 24
        unequal = bytearray(linked)
        struct.pack_into("<I", unequal, opt + 36, 0x200)   # FileAlignment
        into_headers = bytearray(linked)
        first = fixups(linked)[0]
        struct.pack_into("<I", into_headers, first, 0x40)   # a pointer at the DOS header
        for name, image, message in (("unequal alignments", unequal, "alignment"),
                                     ("pointer into the headers", into_headers, "headers")):
            with self.subTest(name):
                with self.assertRaisesRegex(compact_headers.LayoutError, message):
                    compact_headers.compact(bytes(image))


if __name__ == "__main__":
    unittest.main(verbosity=2)
