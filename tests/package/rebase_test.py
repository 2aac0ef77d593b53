#!/usr/bin/python3
"""Tools/ffs/rebase.py: the shipped PE32, TE and FFS files rebased for a
flash address move every relocated word by exactly the distance and change
nothing else but the ImageBase field (and an FFS file's checksums); an
address that breaks an image's alignment, or that no 32-bit flash has, is
refused with the next address that would do, and nothing is written."""
from __future__ import annotations

import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = pathlib.Path(os.environ.get("TARVIK_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
IMAGE_DIR = pathlib.Path(os.environ.get("TARVIK_IMAGE_DIR", SOURCE_DIR / "build" / "image"))
TOOL = SOURCE_DIR / "Tools" / "ffs" / "rebase.py"
sys.path.insert(0, str(SOURCE_DIR / "Tools" / "ffs"))

import pi  # noqa: E402
import te  # noqa: E402

FLASH = 0xFFF80000


def image_in(data: bytes) -> tuple[int, bool]:
    """Where the PE32 or TE image of a shipped file starts, and whether TE."""
    if data[:2] in (te.DOS_SIGNATURE, te.TE_SIGNATURE):
        return 0, data[:2] == te.TE_SIGNATURE
    f = pi.parse_ffs(data)
    (s,) = [s for s in pi.file_sections(data, f) if s.type in (pi.SECTION_PE32, pi.SECTION_TE)]
    return s.body_offset, s.type == pi.SECTION_TE


def layout(data: bytes):
    """(image start, ImageBase field offset and format, base, fixup offsets)."""
    start, is_te = image_in(data)
    image = data[start:]
    if is_te:
        h = te.parse_te(image)
        rva_to_offset, base, relocs = te.TE_HEADER_SIZE - h.stripped_size, h.image_base, \
            h.reloc_directory
        field, fmt = start + 16, "<Q"
    else:
        pe = te.parse_pe(image)
        rva_to_offset, base, relocs = 0, pe.image_base, pe.reloc_directory
        pe_offset, = struct.unpack_from("<I", image, 0x3C)
        field, fmt = start + pe_offset + 4 + te.COFF_HEADER_SIZE + 28, "<I"
    fixups = []
    at, end = relocs[0] + rva_to_offset, relocs[0] + rva_to_offset + relocs[1]
    while at < end:
        page, size = struct.unpack_from("<II", image, at)
        for entry, in struct.iter_unpack("<H", image[at + 8:at + size]):
            if entry >> 12 == 3:
                fixups.append(start + page + (entry & 0xFFF) + rva_to_offset)
        at += size
    return start, field, fmt, base, rva_to_offset, fixups


def run(*args):
    return subprocess.run([sys.executable, "-B", str(TOOL), *map(str, args)],
                          capture_output=True, text=True)


class Rebase(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="rebase-"))
        self.files = {name: (IMAGE_DIR / name).read_bytes() for name in
                      ("TarvikPeim.efi", "TarvikPeim.te", "TarvikPeim.ffs", "TarvikPeim-te.ffs")}

    def tearDown(self):
        for p in self.tmp.iterdir():
            p.unlink()
        self.tmp.rmdir()

    def valid_address(self, name: str) -> int:
        """The first flash address from FLASH on where the shipped file keeps
        its alignment: on 8 bytes, with its image's sections on 32."""
        start, _, _, _, rva_to_offset, _ = layout(self.files[name])
        address = FLASH
        while address % 8 or (address + start + rva_to_offset) % 32:
            address += 4
        return address

    def test_every_relocated_word_moves_by_the_distance_and_nothing_else_changes(self):
        for name, data in self.files.items():
            with self.subTest(name):
                start, field, fmt, base, rva_to_offset, fixups = layout(data)
                self.assertTrue(fixups, "the shipped image has relocations")
                address = self.valid_address(name)
                new_base = address + start + rva_to_offset
                out = self.tmp / name
                result = run(IMAGE_DIR / name, out, "--address", hex(address))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"ImageBase {base:#x} -> {new_base:#x}", result.stdout)
                rebased = out.read_bytes()
                self.assertEqual(len(rebased), len(data))
                self.assertEqual(struct.unpack_from(fmt, rebased, field)[0], new_base)
                delta = (new_base - base) & 0xFFFFFFFF
                changed = set(range(field, field + struct.calcsize(fmt)))
                for at in fixups:
                    old, = struct.unpack_from("<I", data, at)
                    self.assertEqual(struct.unpack_from("<I", rebased, at)[0],
                                     (old + delta) & 0xFFFFFFFF, f"fixup at {at:#x}")
                    changed.update(range(at, at + 4))
                if name.endswith(".ffs"):
                    pi.parse_ffs(rebased)  # both checksums hold again
                    changed.update((16, 17))
                self.assertEqual([i for i in range(len(data))
                                  if data[i] != rebased[i] and i not in changed], [])

    def test_an_address_that_breaks_the_alignment_is_refused_with_the_next_good_one(self):
        efi = self.files["TarvikPeim.efi"]
        on_64 = bytearray(efi)   # the same image, on 64 bytes as a GCC build has it
        pe_offset, = struct.unpack_from("<I", efi, 0x3C)
        struct.pack_into("<I", on_64, pe_offset + 4 + te.COFF_HEADER_SIZE + 32, 64)
        (self.tmp / "on64.efi").write_bytes(on_64)
        ffs_ok = self.valid_address("TarvikPeim.ffs")
        te_ok = self.valid_address("TarvikPeim.te")
        cases = [
            ("PE32 off its 32 bytes", IMAGE_DIR / "TarvikPeim.efi", FLASH + 0x10,
             "16 bytes past a 32-byte boundary", FLASH + 0x20),
            ("PE32 on 32 but not on its 64", self.tmp / "on64.efi", FLASH + 0x20,
             "32 bytes past a 64-byte boundary", FLASH + 0x40),
            ("TE header on the boundary itself", IMAGE_DIR / "TarvikPeim.te", te_ok + 8,
             "8 bytes past a 32-byte boundary", te_ok + 32),
            ("FFS off 8 bytes", IMAGE_DIR / "TarvikPeim.ffs", ffs_ok + 4,
             "an FFS file lies on 8 bytes", ffs_ok + 32),
            ("FFS whose image misses 32", IMAGE_DIR / "TarvikPeim.ffs", ffs_ok + 8,
             "8 bytes past a 32-byte boundary", ffs_ok + 32),
            ("TE FFS whose image misses 32", IMAGE_DIR / "TarvikPeim-te.ffs",
             self.valid_address("TarvikPeim-te.ffs") + 16, "16 bytes past a 32-byte boundary",
             self.valid_address("TarvikPeim-te.ffs") + 32),
            ("above 4 GiB", IMAGE_DIR / "TarvikPeim.efi", 1 << 32,
             "out of range for a 32-bit flash address", None),
            ("ending above 4 GiB", IMAGE_DIR / "TarvikPeim.efi", (1 << 32) - 0x20,
             "would end above 4 GiB", None),
        ]
        for title, path, address, why, better in cases:
            with self.subTest(title):
                out = self.tmp / "out"
                result = run(path, out, "--address", hex(address))
                self.assertEqual(result.returncode, 2)
                self.assertIn(why, result.stderr)
                if better is not None:
                    self.assertIn(f"{better:#x} is the next address that keeps it",
                                  result.stderr)
                    self.assertEqual(run(path, out, "--address", hex(better)).returncode, 0)
                    out.unlink()
                self.assertFalse(out.exists(), "nothing is written on a refusal")

    def test_a_file_without_an_image_or_not_whole_is_refused(self):
        raw = pi.ffs_file("EE44A5B3-6277-4C1C-8CAD-72193EA8BB28", pi.FV_FILETYPE_RAW,
                          pi.raw_section(16))
        damaged = bytearray(self.files["TarvikPeim.ffs"])
        damaged[0] ^= 1
        cases = {"no image section": (raw, "holds no PE32 or TE section"),
                 "cut short": (self.files["TarvikPeim.ffs"][:-8],
                               "cut short: its header gives 3378 bytes, only 3370"),
                 "header checksum wrong": (bytes(damaged), "bad header checksum")}
        for title, (data, why) in cases.items():
            with self.subTest(title):
                path = self.tmp / "in.bin"
                path.write_bytes(data)
                result = run(path, self.tmp / "out", "--address", hex(FLASH))
                self.assertEqual(result.returncode, 2)
                self.assertIn(why, result.stderr)
                self.assertFalse((self.tmp / "out").exists())

    def test_a_volume_gives_up_the_module_file_rebased_as_the_file_alone(self):
        ffs = self.files["TarvikPeim.ffs"]
        address = self.valid_address("TarvikPeim.ffs")
        (self.tmp / "in.Fv").write_bytes(pi.fv_image([pi.pad_file(0x40), ffs]))
        outputs = []
        for source in (IMAGE_DIR / "TarvikPeim.ffs", self.tmp / "in.Fv"):
            result = run(source, self.tmp / f"{source.name}.out", "--address", hex(address))
            self.assertEqual(result.returncode, 0, result.stderr)
            outputs.append((self.tmp / f"{source.name}.out").read_bytes())
        self.assertEqual(outputs[0], outputs[1])

    def test_bad_input_is_refused_with_what_it_is_and_what_was_expected(self):
        (self.tmp / "other.Fv").write_bytes(pi.fv_image([pi.pad_file(0x40)]))
        (self.tmp / "short.bin").write_bytes(b"\x01\x02\x03")
        readme = SOURCE_DIR / "README.md"
        ffs = IMAGE_DIR / "TarvikPeim.ffs"
        out = self.tmp / "out"
        cases = [
            # (what, arguments, words in the message)
            ("text", [readme, out, "--address", "0"],
             ["README.md: text ('# TarvikPeim')", "expected an FFS file, a PE32 image"]),
            ("too short", [self.tmp / "short.bin", out, "--address", "0"],
             ["3 bytes, too short"]),
            ("a volume without the file", [self.tmp / "other.Fv", out, "--address", "0"],
             ["no file EE44A5B3-6277-4C1C-8CAD-72193EA8BB28", "--guid"]),
            ("a GUID that is none", [self.tmp / "other.Fv", out, "--address", "0", "--guid",
                                     "zz"], ["--guid 'zz' is not a GUID"]),
            ("no such input", [self.tmp / "none.ffs", out, "--address", "0"],
             ["none.ffs: no such file (expected an FFS file"]),
            ("an address that is no number", [ffs, out, "--address", "zz"],
             ["'zz' is not a number (decimal, or hex after 0x"]),
            ("a negative address", [ffs, out, "--address", "-8"], ["'-8' is not a number"]),
            ("the output a directory", [ffs, self.tmp, "--address", "0"],
             [f"{self.tmp}: is a directory"]),
            ("the output in no directory", [ffs, self.tmp / "no" / "out", "--address", "0"],
             ["does not exist"]),
        ]
        for what, args, words in cases:
            with self.subTest(what):
                result = run(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                for word in words:
                    self.assertIn(word, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertFalse(out.exists())

    def test_addresses_are_read_as_tarvik_sim_reads_numbers(self):
        efi = IMAGE_DIR / "TarvikPeim.efi"
        for text, value in (("0x40", 0x40), ("0X40", 0x40), ("064", 64), ("64", 64)):
            with self.subTest(text):
                result = run(efi, self.tmp / "out.efi", "--address", text)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"ImageBase 0x0 -> {value:#x}", result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
