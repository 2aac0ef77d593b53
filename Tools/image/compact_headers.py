#!/usr/bin/python3
"""Rewrites the linker's PE32 image with the smallest headers it can have.

The linker puts a DOS stub program in front of the PE signature and writes
all sixteen data directories. Neither is read by a firmware loader: the DOS
header needs only its signature and the offset of the PE header, and the
directory list may stop after the last one in use. Since an image that
executes in place has each section at the file offset equal to its RVA, the
sections move down with the headers, by a whole number of section
alignments. Every pointer into the image moves with them: each base
relocation's target is adjusted, and the relocation blocks are written anew
for the moved addresses. The linker map's addresses are moved the same way.

  compact_headers.py IN.efi IN.map OUT.efi OUT.map
"""
from __future__ import annotations

import re
import struct
import sys

DOS_HEADER_SIZE = 64
COFF_HEADER_SIZE = 20
PE32_MAGIC = 0x10B
OPTIONAL_HEADER_FIXED = 96   # the PE32 optional header without its directories
DIRECTORY_SIZE = 8
SECTION_HEADER_SIZE = 40
DIRECTORY_BASERELOC = 5
RELOC_ABSOLUTE = 0           # padding entry
RELOC_HIGHLOW = 3            # a 32-bit address
PAGE = 0x1000


class LayoutError(Exception):
    pass


def align_up(value: int, alignment: int) -> int:
    return -(-value // alignment) * alignment


def read_fixups(image: bytes, rva_to_offset, reloc_rva: int, reloc_size: int) -> list[int]:
    """The RVAs of the image's 32-bit address fixups."""
    fixups = []
    at = rva_to_offset(reloc_rva)
    end = at + reloc_size
    while at < end:
        page, block_size = struct.unpack_from("<II", image, at)
        if block_size < 8 or block_size % 2 or at + block_size > end:
            raise LayoutError(f"relocation block at RVA 0x{page:X} has size {block_size}")
        for entry, in struct.iter_unpack("<H", image[at + 8:at + block_size]):
            kind, offset = entry >> 12, entry & 0xFFF
            if kind == RELOC_HIGHLOW:
                fixups.append(page + offset)
            elif kind != RELOC_ABSOLUTE:
                raise LayoutError(f"relocation type {kind} at RVA 0x{page + offset:X}")
        at += block_size
    return fixups


def relocation_blocks(fixups: list[int]) -> bytes:
    """Base relocation blocks, one per 4 KiB page, each padded to 4 bytes."""
    out = bytearray()
    pages: dict[int, list[int]] = {}
    for rva in sorted(fixups):
        pages.setdefault(rva & ~(PAGE - 1), []).append(rva & (PAGE - 1))
    for page, offsets in pages.items():
        entries = [RELOC_HIGHLOW << 12 | offset for offset in offsets]
        if len(entries) % 2:
            entries.append(RELOC_ABSOLUTE << 12)
        out += struct.pack(f"<II{len(entries)}H", page, 8 + 2 * len(entries), *entries)
    return bytes(out)


def compact(image: bytes) -> tuple[bytes, int]:
    """The image with compact headers, and how far every RVA moved down."""
    if image[:2] != b"MZ":
        raise LayoutError("no DOS header")
    pe_at, = struct.unpack_from("<I", image, 0x3C)
    if image[pe_at:pe_at + 4] != b"PE\0\0":
        raise LayoutError("no PE signature")
    coff = pe_at + 4
    n_sections, = struct.unpack_from("<H", image, coff + 2)
    opt_size, = struct.unpack_from("<H", image, coff + 16)
    opt = coff + COFF_HEADER_SIZE
    if struct.unpack_from("<H", image, opt)[0] != PE32_MAGIC:
        raise LayoutError("not a PE32 optional header")
    section_alignment, file_alignment = struct.unpack_from("<II", image, opt + 32)
    size_of_headers, = struct.unpack_from("<I", image, opt + 60)
    dir_count, = struct.unpack_from("<I", image, opt + 92)
    if section_alignment != file_alignment:
        raise LayoutError("section alignment differs from file alignment")
    directories = [list(struct.unpack_from("<II", image, opt + 96 + DIRECTORY_SIZE * i))
                   for i in range(dir_count)]
    sections_at = opt + opt_size
    sections = [list(struct.unpack_from("<8sIIII", image, sections_at + SECTION_HEADER_SIZE * i))
                for i in range(n_sections)]   # name, vsize, rva, raw size, raw offset
    if not sections or any(s[4] and s[4] < size_of_headers for s in sections):
        raise LayoutError("a section overlaps the headers")

    used = max([i + 1 for i, d in enumerate(directories) if d != [0, 0]], default=0)
    new_opt_size = OPTIONAL_HEADER_FIXED + DIRECTORY_SIZE * used
    headers_end = DOS_HEADER_SIZE + 4 + COFF_HEADER_SIZE + new_opt_size
    new_size_of_headers = align_up(headers_end + SECTION_HEADER_SIZE * n_sections,
                                   file_alignment)
    shift = size_of_headers - new_size_of_headers
    first_rva = min(s[2] for s in sections)
    if first_rva - shift < new_size_of_headers or shift % section_alignment:
        raise LayoutError("the sections cannot move down by whole alignments")

    def rva_to_offset(rva: int) -> int:
        for _, vsize, va, raw_size, raw_offset in sections:
            if va <= rva < va + max(vsize, raw_size) and rva - va < raw_size:
                return raw_offset + rva - va
        raise LayoutError(f"RVA 0x{rva:X} has no bytes in the file")

    body = bytearray(image[size_of_headers:])
    fixups = []
    if used > DIRECTORY_BASERELOC and directories[DIRECTORY_BASERELOC][1]:
        reloc_rva, reloc_size = directories[DIRECTORY_BASERELOC]
        fixups = read_fixups(image, rva_to_offset, reloc_rva, reloc_size)
        image_base, = struct.unpack_from("<I", image, opt + 28)
        for rva in fixups:
            at = rva_to_offset(rva) - size_of_headers
            target, = struct.unpack_from("<I", body, at)
            # The headers do not move with the sections: a pointer into them
            # would have no place to go.
            if target - image_base < first_rva:
                raise LayoutError(f"the fixup at RVA 0x{rva:X} points into the headers")
            struct.pack_into("<I", body, at, target - shift)
        blocks = relocation_blocks([rva - shift for rva in fixups])
        reloc_at = rva_to_offset(reloc_rva) - size_of_headers
        section = next(s for s in sections if s[2] <= reloc_rva < s[2] + max(s[1], s[3]))
        room = section[2] + section[3] - reloc_rva
        if len(blocks) > room:
            raise LayoutError("the moved relocations do not fit their section")
        body[reloc_at:reloc_at + max(reloc_size, len(blocks))] = \
            blocks + bytes(max(reloc_size, len(blocks)) - len(blocks))
        directories[DIRECTORY_BASERELOC][1] = len(blocks)
        if section[2] == reloc_rva and section[1] == reloc_size:
            section[1] = len(blocks)

    out = bytearray(image[:DOS_HEADER_SIZE])
    struct.pack_into("<I", out, 0x3C, DOS_HEADER_SIZE)
    out += image[pe_at:opt]
    struct.pack_into("<H", out, DOS_HEADER_SIZE + 4 + 16, new_opt_size)
    optional = bytearray(image[opt:opt + OPTIONAL_HEADER_FIXED])
    for field in (16, 20, 24):   # AddressOfEntryPoint, BaseOfCode, BaseOfData
        value, = struct.unpack_from("<I", optional, field)
        if value:
            struct.pack_into("<I", optional, field, value - shift)
    size_of_image, = struct.unpack_from("<I", optional, 56)
    struct.pack_into("<II", optional, 56, size_of_image - shift, new_size_of_headers)
    struct.pack_into("<I", optional, 64, 0)   # CheckSum: not used for EFI images
    struct.pack_into("<I", optional, 92, used)
    out += optional
    for rva, size in directories[:used]:
        out += struct.pack("<II", rva - shift if rva else 0, size)
    for i, (name, vsize, va, raw_size, raw_offset) in enumerate(sections):
        out += struct.pack("<8sIIII", name, vsize, va - shift, raw_size,
                           raw_offset - shift if raw_offset else 0)
        # Relocation and line-number pointers (none in an image) and the flags.
        at = sections_at + SECTION_HEADER_SIZE * i
        out += image[at + 24:at + SECTION_HEADER_SIZE]
    out += bytes(new_size_of_headers - len(out))
    return bytes(out + body), shift


# " 0001:0000043d       _TarvikPeimEntry           000000000000063d     TarvikPeim.efi.lto.obj"
MAP_SYMBOL = re.compile(r"^( +[0-9a-fA-F]{4}:[0-9a-fA-F]{8} +\S+ +)([0-9a-fA-F]{16})(.*)$")


def moved_map(text: str, shift: int) -> str:
    """The linker map with every symbol's address (RVA + base) moved down.
    Section-relative addresses do not change."""
    out = []
    for line in text.splitlines():
        match = MAP_SYMBOL.match(line)
        if match and not match.group(1).lstrip().startswith("0000:"):
            line = f"{match.group(1)}{int(match.group(2), 16) - shift:016x}{match.group(3)}"
        out.append(line + "\n")
    return "".join(out)


def main(argv):
    if len(argv) != 5:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    try:
        return _compact(*argv[1:])
    except OSError as e:
        print(f"compact_headers.py: error: {e.filename}: {e.strerror}", file=sys.stderr)
        return 2


def _compact(in_image, in_map, out_image, out_map):
    with open(in_image, "rb") as f:
        image = f.read()
    try:
        result, shift = compact(image)
    except LayoutError as error:
        print(f"compact_headers.py: error: {in_image}: {error}", file=sys.stderr)
        return 2
    with open(in_map, encoding="utf-8", errors="replace") as f:
        text = f.read()
    with open(out_image, "wb") as f:
        f.write(result)
    with open(out_map, "w", encoding="utf-8") as f:
        f.write(moved_map(text, shift))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
