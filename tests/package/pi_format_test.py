#!/usr/bin/python3
"""The FFS and volume helpers in Tools/ffs, beyond the one module file they
make today: image placement for other alignments and phases, pad files in
volumes of several files, and the parsers' refusal of broken bytes."""
import os
import pathlib
import random
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

SOURCE_DIR = pathlib.Path(os.environ.get("TARVIK_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE_DIR / "Tools" / "ffs"))

import pi  # noqa: E402
import te  # noqa: E402

IMAGE_DIR = pathlib.Path(os.environ.get("TARVIK_IMAGE_DIR", SOURCE_DIR / "build" / "image"))

UEFIEXTRACT = "/usr/bin/UEFIExtract"
NO_TOP_FILE = "parse: not a single Volume Top File is found, the image may be corrupted"


def image_offsets(volume: bytes, image_type: int) -> list[tuple[int, bytes]]:
    """(volume offset, body) of every section of image_type, via pi's parsers."""
    out = []
    for f in pi.fv_files(volume, pi.parse_fv_header(volume)):
        if f.type == pi.FV_FILETYPE_FFS_PAD:
            continue
        for s in pi.file_sections(volume, f):
            if s.type == image_type:
                out.append((s.body_offset, volume[s.body_offset:s.end]))
    return out


class ModuleLayout(unittest.TestCase):
    # (image alignment, phase the image must start on, with a dependency section)
    CASES = ((32, 0, True), (32, 8, True), (32, 24, False), (16, 4, True), (64, 44, True),
             (4096, 0, True), (4, 0, True))

    def test_the_image_lands_on_its_phase_in_any_volume(self):
        rng = random.Random(7)
        for alignment, phase, with_depex in self.CASES:
            with self.subTest(alignment=alignment, phase=phase, depex=with_depex):
                image = bytes(rng.randrange(256) for _ in range(100 + alignment % 97))
                m = pi.module_file(uuid.uuid4(), pi.FV_FILETYPE_PEIM,
                                   pi.DEPEX_ALWAYS if with_depex else None, pi.SECTION_PE32,
                                   image, alignment, phase, "Mod")
                self.assertEqual(max(m.alignment, pi.FFS_ALIGNMENT) % alignment, 0)
                self.assertEqual(m.data[m.image_offset:m.image_offset + len(image)], image)
                # Behind files of several sizes, the volume's pad file keeps it there.
                for before in (0, 1, 40, 123):
                    filler = pi.ffs_file(uuid.uuid4(), pi.FV_FILETYPE_FREEFORM,
                                         pi.raw_section(4 + before))
                    volume = pi.fv_image([filler, m.data])
                    [(offset, body)] = image_offsets(volume, pi.SECTION_PE32)
                    self.assertEqual(body, image)
                    self.assertEqual((offset - phase) % alignment, 0, f"behind {before}")


class Volumes(unittest.TestCase):
    def test_uefiextract_accepts_a_volume_of_mixed_alignments(self):
        files = []
        for i, (size, alignment) in enumerate(((10, 1), (3, 16), (50, 128), (1, 1), (7, 512),
                                               (0, 16), (200, 1024))):
            files.append(pi.ffs_file(uuid.UUID(int=i + 1), pi.FV_FILETYPE_FREEFORM,
                                     pi.raw_section(4 + size, 0x5A), alignment=alignment))
        volume = pi.fv_image(files)
        parsed = [f for f in pi.fv_files(volume, pi.parse_fv_header(volume))
                  if f.type != pi.FV_FILETYPE_FFS_PAD]
        self.assertEqual([f.name for f in parsed], [uuid.UUID(int=i + 1) for i in range(7)])
        for f in parsed:
            self.assertEqual(f.data_offset % f.data_alignment, 0)
        with tempfile.TemporaryDirectory() as tmp:
            path = pathlib.Path(tmp) / "mixed.fd"
            path.write_bytes(volume)
            run = subprocess.run([UEFIEXTRACT, str(path), "all"], capture_output=True,
                                 text=True, timeout=60)
            messages = [m for m in run.stdout.splitlines() if m.strip() and m != NO_TOP_FILE]
            report = (pathlib.Path(tmp) / "mixed.fd.report.txt").read_text()
        self.assertEqual(messages, [])
        self.assertEqual(report.count("| Freeform"), 7, report)


class Parsers(unittest.TestCase):
    def setUp(self):
        self.ffs = pi.module_file(uuid.UUID(int=5), pi.FV_FILETYPE_PEIM, pi.DEPEX_ALWAYS,
                                  pi.SECTION_PE32, b"image" * 20, 32, 0, "Mod").data
        self.volume = pi.fv_image([self.ffs])
        self.fv = pi.parse_fv_header(self.volume)
        self.at = pi.fv_files(self.volume, self.fv)[1].offset

    def test_valid_bytes_parse_back(self):
        f = pi.parse_ffs(self.volume, self.at)
        self.assertEqual((f.name, f.type, f.size, f.state, f.data_alignment),
                         (uuid.UUID(int=5), pi.FV_FILETYPE_PEIM, len(self.ffs), 0xF8, 128))
        self.assertEqual([s.type for s in pi.file_sections(self.volume, f)],
                         [pi.SECTION_PEI_DEPEX, pi.SECTION_RAW, pi.SECTION_PE32,
                          pi.SECTION_USER_INTERFACE])
        self.assertEqual(self.fv.erase_polarity, 1)
        self.assertEqual(self.fv.block_map, [(1, 0x1000)])

    def test_broken_bytes_are_refused(self):
        cases = (  # name, volume offset to change, new value or XOR mask, expected message
            ("file header", self.at + 19, ("xor", 0x04), "bad header checksum"),
            ("file data", self.at + 40, ("xor", 0x01), "bad data checksum"),
            ("state of polarity 0", self.at + 23, ("set", 0x07), "not a valid file"),
            ("deleted file", self.at + 23, ("set", 0xE8), "not a valid file"),
            ("file size", self.at + 22, ("set", 0x10), "has size"),
            ("volume header", 0x30, ("xor", 0x01), "bad header checksum"),
            ("free space", len(self.volume) - 1, ("set", 0x00), "not erased"),
        )
        for name, offset, (how, value), expected in cases:
            with self.subTest(name):
                broken = bytearray(self.volume)
                broken[offset] = broken[offset] ^ value if how == "xor" else value
                with self.assertRaisesRegex(pi.PiFormatError, expected):
                    pi.fv_files(broken, pi.parse_fv_header(broken))


def without_data_bytes(pe_data: bytes) -> tuple[bytes, bytes]:
    """The image as the linker writes it when .data holds only zeros: .data
    keeps its RVA and size in memory but gets no bytes in the file, and the
    sections after it move down. Also returns the image those zeros should
    give back: the original with the .data bytes cleared."""
    pe = te.parse_pe(pe_data)
    index = next(i for i, s in enumerate(pe.sections) if s.name == ".data")
    data = pe.sections[index]
    out = bytearray(pe_data[:data.raw_offset] + pe_data[data.raw_offset + data.raw_size:])
    header = pe.headers_end + te.SECTION_HEADER_SIZE * index
    struct.pack_into("<II", out, header + 16, 0, 0)
    for later in range(index + 1, len(pe.sections)):
        at = pe.headers_end + te.SECTION_HEADER_SIZE * later + 20
        struct.pack_into("<I", out, at, pe.sections[later].raw_offset - data.raw_size)
    expected = bytearray(pe_data)
    expected[data.raw_offset:data.raw_offset + data.raw_size] = bytes(data.raw_size)
    struct.pack_into("<II", expected, header + 16, data.raw_size, data.raw_offset)
    return bytes(out), bytes(expected)


class ExecuteInPlaceLayout(unittest.TestCase):
    def setUp(self):
        self.pe_data = (IMAGE_DIR / "TarvikPeim.efi").read_bytes()

    def test_a_data_section_of_zeros_is_written_out_at_its_rva(self):
        fixture, expected = without_data_bytes(self.pe_data)
        self.assertTrue(any(s.raw_offset != s.virtual_address
                            for s in te.parse_pe(fixture).sections), "the fixture is not in place")
        self.assertEqual(te.xip_layout(fixture), expected)
        image = te.make_te(fixture)
        self.assertEqual(image.data, te.make_te(expected).data)
        for s in te.parse_pe(te.xip_layout(fixture)).sections:
            self.assertEqual(s.raw_offset, s.virtual_address, s.name)

    def test_an_image_already_in_place_is_left_as_it_is(self):
        self.assertIs(te.xip_layout(self.pe_data), self.pe_data)

    def test_overlapping_sections_are_refused(self):
        pe = te.parse_pe(self.pe_data)
        broken = bytearray(without_data_bytes(self.pe_data)[0])
        # The last section claims the RVA of the one before it.
        at = pe.headers_end + te.SECTION_HEADER_SIZE * (len(pe.sections) - 1)
        struct.pack_into("<I", broken, at + 12, pe.sections[0].virtual_address)
        with self.assertRaisesRegex(pi.PiFormatError, "overlaps"):
            te.xip_layout(bytes(broken))


if __name__ == "__main__":
    unittest.main(verbosity=2)
