"""PE32 image reading and conversion to a TE (terse executable) image, per
the PI specification (volume 1).

A TE image is the PE32 file with its leading headers (DOS header and stub,
PE signature, COFF header, optional header) replaced by a 40-byte TE header;
the section headers and everything after them are kept byte for byte. The
base relocations are not rewritten, so a loader that places the TE header at
address A treats A - (StrippedSize - TE_HEADER_SIZE) as the image base.
"""
from __future__ import annotations

import dataclasses
import struct

from pi import PiFormatError

TE_SIGNATURE = b"VZ"
TE_HEADER_SIZE = 40
PE_SIGNATURE = b"PE\0\0"
DOS_SIGNATURE = b"MZ"
COFF_HEADER_SIZE = 20
SECTION_HEADER_SIZE = 40
PE32_MAGIC = 0x10B
PE32_PLUS_MAGIC = 0x20B
DIRECTORY_BASERELOC = 5
DIRECTORY_DEBUG = 6


@dataclasses.dataclass
class PeSection:
    name: str
    virtual_size: int
    virtual_address: int
    raw_size: int
    raw_offset: int


@dataclasses.dataclass
class PeImage:
    machine: int
    subsystem: int
    entry_rva: int
    base_of_code: int
    image_base: int
    section_alignment: int
    file_alignment: int
    size_of_image: int
    headers_end: int            # file offset of the first section header
    sections: list[PeSection]
    reloc_directory: tuple[int, int]   # (rva, size)
    debug_directory: tuple[int, int]


def parse_pe(data: bytes) -> PeImage:
    if data[:2] != DOS_SIGNATURE:
        raise PiFormatError("no DOS header")
    pe_offset, = struct.unpack_from("<I", data, 0x3C)
    if data[pe_offset:pe_offset + 4] != PE_SIGNATURE:
        raise PiFormatError("no PE signature")
    coff = pe_offset + 4
    machine, n_sections, _, _, _, opt_size, _ = struct.unpack_from("<HHIIIHH", data, coff)
    opt = coff + COFF_HEADER_SIZE
    magic, = struct.unpack_from("<H", data, opt)
    entry, base_of_code = struct.unpack_from("<II", data, opt + 16)
    if magic == PE32_MAGIC:
        image_base, = struct.unpack_from("<I", data, opt + 28)
        dir_count_at, dirs_at = opt + 92, opt + 96
    elif magic == PE32_PLUS_MAGIC:
        image_base, = struct.unpack_from("<Q", data, opt + 24)
        dir_count_at, dirs_at = opt + 108, opt + 112
    else:
        raise PiFormatError(f"optional header magic 0x{magic:X}")
    section_alignment, file_alignment = struct.unpack_from("<II", data, opt + 32)
    size_of_image, = struct.unpack_from("<I", data, opt + 56)
    subsystem, = struct.unpack_from("<H", data, opt + 68)
    dir_count, = struct.unpack_from("<I", data, dir_count_at)

    def directory(index):
        if index >= dir_count:
            return (0, 0)
        return struct.unpack_from("<II", data, dirs_at + 8 * index)

    headers_end = opt + opt_size
    sections = []
    for i in range(n_sections):
        at = headers_end + SECTION_HEADER_SIZE * i
        name = data[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
        vsize, va, raw_size, raw_offset = struct.unpack_from("<IIII", data, at + 8)
        sections.append(PeSection(name, vsize, va, raw_size, raw_offset))
    return PeImage(machine, subsystem, entry, base_of_code, image_base, section_alignment,
                   file_alignment, size_of_image, headers_end, sections,
                   directory(DIRECTORY_BASERELOC), directory(DIRECTORY_DEBUG))


@dataclasses.dataclass
class TeImage:
    data: bytes
    stripped_size: int
    section_alignment: int

    @property
    def phase(self) -> int:
        """Where the TE header must lie, modulo the section alignment, for
        every section to land on its alignment when run in place."""
        return (self.stripped_size - TE_HEADER_SIZE) % self.section_alignment


def xip_layout(pe_data: bytes) -> bytes:
    """The PE32 file laid out as it executes in place: every section at the
    file offset equal to its RVA, with its whole aligned size in the file.

    A linker gives a section that holds only zero bytes (a .data of caches
    that all start at 0) no bytes in the file, and places the sections after
    it at lower offsets than their RVAs. Run in place, the file is the image,
    so those zeros are written out and the later sections moved back to
    their RVAs. A file that is already so laid out is returned unchanged."""
    pe = parse_pe(pe_data)
    align = pe.file_alignment or 1
    if all(s.raw_offset == s.virtual_address and s.raw_size >= s.virtual_size
           for s in pe.sections if s.virtual_size or s.raw_size):
        return pe_data
    if pe.section_alignment != pe.file_alignment:
        raise PiFormatError("section and file alignment differ: the image cannot run in place")
    out = bytearray(pe_data[:pe.headers_end + SECTION_HEADER_SIZE * len(pe.sections)])
    for i, s in enumerate(pe.sections):
        if s.virtual_address < len(out):
            raise PiFormatError(f"section {s.name} overlaps what comes before it")
        out += bytes(s.virtual_address - len(out))
        size = -(-max(s.virtual_size, s.raw_size) // align) * align
        body = pe_data[s.raw_offset:s.raw_offset + min(s.raw_size, size)] if s.raw_size else b""
        out += body + bytes(size - len(body))
        at = pe.headers_end + SECTION_HEADER_SIZE * i
        struct.pack_into("<II", out, at + 16, size, s.virtual_address)
    return bytes(out)


def make_te(pe_data: bytes) -> TeImage:
    pe_data = xip_layout(pe_data)
    pe = parse_pe(pe_data)
    stripped = pe.headers_end
    if stripped > 0xFFFF or stripped < TE_HEADER_SIZE:
        raise PiFormatError(f"PE headers of {stripped} bytes do not fit a TE header")
    if len(pe.sections) > 0xFF or pe.subsystem > 0xFF:
        raise PiFormatError("section count or subsystem does not fit a TE header")
    for s in pe.sections:
        # Run in place, the file is the image: each section must sit in the
        # file where it sits in memory.
        if s.raw_offset != s.virtual_address:
            raise PiFormatError(f"section {s.name} is not laid out for execution in place")
    header = struct.pack(
        "<2sHBBHIIQIIII",
        TE_SIGNATURE,              # Signature "VZ"
        pe.machine,                # Machine, as in the COFF header
        len(pe.sections),          # NumberOfSections
        pe.subsystem,              # Subsystem, as in the optional header
        stripped,                  # StrippedSize: PE headers removed, section headers kept
        pe.entry_rva,              # AddressOfEntryPoint, an RVA of the original image
        pe.base_of_code,           # BaseOfCode
        pe.image_base,             # ImageBase, widened to 64 bits
        *pe.reloc_directory,       # DataDirectory[0]: base relocations (RVA, size)
        *pe.debug_directory)       # DataDirectory[1]: debug (RVA, size)
    assert len(header) == TE_HEADER_SIZE
    return TeImage(header + pe_data[stripped:], stripped, pe.section_alignment)


@dataclasses.dataclass
class TeHeader:
    machine: int
    sections: int
    subsystem: int
    stripped_size: int
    entry_rva: int
    base_of_code: int
    image_base: int
    reloc_directory: tuple[int, int]
    debug_directory: tuple[int, int]


def parse_te(data: bytes) -> TeHeader:
    if data[:2] != TE_SIGNATURE:
        raise PiFormatError("no TE signature")
    f = struct.unpack_from("<2sHBBHIIQIIII", data, 0)
    return TeHeader(f[1], f[2], f[3], f[4], f[5], f[6], f[7], (f[8], f[9]), (f[10], f[11]))
