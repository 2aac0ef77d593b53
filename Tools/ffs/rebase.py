#!/usr/bin/python3
"""Rebases a PEIM file (.ffs), a PE32 image or a TE image for the flash
address it will run at, and writes the result.

An image that runs in place before memory exists is never moved by the PEI
core: it must be linked where it lies in flash. A volume built by EDK II's
GenFv is rebased as it is built; a volume editor may copy the file as it is,
linked at 0. This tool applies the image's own base relocations for the
address its first byte will have, and refuses an address at which the
image's sections would miss their alignment (the PEI core skips such an
image and says nothing).

  rebase.py INPUT OUTPUT --address ADDRESS

ADDRESS is the flash address of the output's first byte: the FFS file's
header, the PE32 image's DOS header, or the TE header; decimal, or hex after
0x (010 is ten). For an FFS file every PE32 and TE section in it is rebased
and both of the file's checksums are written again. INPUT may also be a
built firmware volume (.Fv): the file named by --guid, TarvikPeim's by
default, is taken out of it, rebased and written alone.

On bad input it prints one line that names the file, says what it holds and
what was expected, exits 2 and writes nothing.
"""
from __future__ import annotations

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import imagefile  # noqa: E402
import modulefile  # noqa: E402
import pi  # noqa: E402
import te  # noqa: E402
import toolcli  # noqa: E402

# An FFS file starts on 8 bytes in a volume.
FFS_FILE_ALIGNMENT = pi.FFS_ALIGNMENT
# No section of an image is aligned to more than a page.
MAX_SECTION_ALIGNMENT = 0x1000


class LayoutError(Exception):
    """The input is not what this tool can change safely."""


def te_alignment_bound(data: bytes, sections: int) -> int:
    """The largest alignment (a power of two, at most a page) that every
    section of a TE image has now. The TE header keeps no section alignment,
    so keeping this one is the only way to be sure the real one holds."""
    bound = MAX_SECTION_ALIGNMENT
    for i in range(sections):
        at = te.TE_HEADER_SIZE + te.SECTION_HEADER_SIZE * i
        virtual_size, virtual_address = struct.unpack_from("<II", data, at + 8)
        if virtual_size:
            while virtual_address % bound:
                bound //= 2
    return bound


IMAGE_REL_BASED_ABSOLUTE = 0
IMAGE_REL_BASED_HIGHLOW = 3


class Image:
    """A PE32 or TE image whose first byte is at `start` in `buf`."""

    def __init__(self, buf, start, end, section_type):
        self.buf, self.start, self.end = buf, start, end
        self.is_te = section_type == pi.SECTION_TE
        data = bytes(buf[start:end])
        try:
            if self.is_te:
                h = te.parse_te(data)
                self.base, self.relocs = h.image_base, h.reloc_directory
                self.base_field, self.base_format = start + 16, "<Q"
                # RVAs count from the stripped PE headers; the 40-byte TE
                # header stands in for them.
                self.rva_to_offset = te.TE_HEADER_SIZE - h.stripped_size
                # A TE header does not record the section alignment (the
                # RVAs only bound it from above), so it cannot be checked
                # here; the packer lays the file out for it.
                self.section_alignment = 1
                self.required_alignment = te_alignment_bound(data, h.sections)
            else:
                pe = te.parse_pe(data)
                if pe.machine != 0x14C:
                    raise LayoutError(f"image at {start:#x} is not for i386")
                self.base, self.relocs = pe.image_base, pe.reloc_directory
                pe_offset, = struct.unpack_from("<I", data, 0x3C)
                self.base_field = start + pe_offset + 4 + te.COFF_HEADER_SIZE + 28
                self.base_format = "<I"
                self.rva_to_offset = 0
                self.section_alignment = pe.section_alignment
                self.required_alignment = pe.section_alignment
                # Run in place, the file is the image: every section must
                # lie in the file at its own RVA.
                for s in pe.sections:
                    if s.raw_offset != s.virtual_address:
                        raise LayoutError(f"image at {start:#x} cannot run in place "
                                          f"(section {s.name})")
        except (pi.PiFormatError, struct.error) as e:
            raise LayoutError(f"image at {start:#x}: {e}")

    def link_base_for(self, address):
        """The base this image must be linked at when its first byte is at address."""
        return address + self.rva_to_offset

    def rebase(self, new_base):
        delta = (new_base - self.base) & 0xFFFFFFFF
        if delta == 0:
            return
        rva, size = self.relocs
        if size == 0:
            raise LayoutError(f"image at {self.start:#x} has no base relocations to move it by")
        b = self.buf
        pos = self.start + rva + self.rva_to_offset
        end = pos + size
        if pos < self.start or end > self.end:
            raise LayoutError(f"relocations of image at {self.start:#x} lie outside it")
        while pos + 8 <= end:
            page, block = struct.unpack_from("<II", b, pos)
            if block < 8 or pos + block > end:
                raise LayoutError(f"bad relocation block in image at {self.start:#x}")
            for i in range(pos + 8, pos + block - 1, 2):
                entry, = struct.unpack_from("<H", b, i)
                kind, offset = entry >> 12, entry & 0xFFF
                if kind == IMAGE_REL_BASED_ABSOLUTE:
                    continue  # padding to a 4-byte block
                if kind != IMAGE_REL_BASED_HIGHLOW:
                    raise LayoutError(f"relocation type {kind} in image at {self.start:#x}")
                at = self.start + page + offset + self.rva_to_offset
                if at < self.start or at + 4 > self.end:
                    raise LayoutError(f"relocation outside image at {self.start:#x}")
                value, = struct.unpack_from("<I", b, at)
                struct.pack_into("<I", b, at, (value + delta) & 0xFFFFFFFF)
            pos += block
        struct.pack_into(self.base_format, b, self.base_field, new_base & 0xFFFFFFFF)
        self.base = new_base


def file_images(buf, f):
    """The PE32 and TE images directly inside file f."""
    if f.type in (pi.FV_FILETYPE_RAW, pi.FV_FILETYPE_FFS_PAD):
        return []  # bare bytes, no sections
    return [Image(buf, s.body_offset, s.end, s.type) for s in pi.file_sections(buf, f)
            if s.type in (pi.SECTION_PE32, pi.SECTION_TE)]


def refresh_file(buf, f):
    """Rewrites both checksums of file f (State kept) after its data changed."""
    data = bytes(buf[f.data_offset:f.end])
    buf[f.offset + 16] = 0
    if f.attributes & pi.FFS_ATTRIB_CHECKSUM:
        buf[f.offset + 17] = pi.checksum8(data)
    header = bytearray(buf[f.offset:f.offset + pi.FFS_HEADER_SIZE])
    header[17] = header[23] = 0
    buf[f.offset + 16] = pi.checksum8(bytes(header))


def is_ffs(data: bytes) -> bool:
    return data[:2] not in (te.DOS_SIGNATURE, te.TE_SIGNATURE)


def image_type(data: bytes) -> int:
    return pi.SECTION_TE if data[:2] == te.TE_SIGNATURE else pi.SECTION_PE32


def misplacement(images: list[Image], address: int, file_alignment: int) -> str | None:
    """Why images (from a buffer whose first byte is at address) cannot run
    there, or None."""
    if address % file_alignment:
        return f"an FFS file lies on {file_alignment} bytes in a volume"
    for img in images:
        sections_at = img.link_base_for(address + img.start) % img.required_alignment
        if sections_at:
            return (f"the {'TE' if img.is_te else 'PE32'} image's sections would start "
                    f"{sections_at} bytes past a {img.required_alignment}-byte boundary, and "
                    f"the PEI core would skip it")
    return None


def next_address(images: list[Image], address: int, file_alignment: int) -> int | None:
    """The first address after this one at which images can run."""
    step = max([file_alignment] + [img.required_alignment for img in images])
    for candidate in range(address + 1, min(address + 2 * step + 1, 1 << 32)):
        if misplacement(images, candidate, file_alignment) is None:
            return candidate
    return None


def rebase_images(buf: bytearray, images: list[Image], address: int,
                  file_alignment: int = 1) -> list[str]:
    """Rebases each image for `address` as the flash address of buf[0];
    returns one line per image."""
    problem = misplacement(images, address, file_alignment)
    if problem:
        better = next_address(images, address, file_alignment)
        hint = f"; {better:#x} is the next address that keeps it" if better is not None else ""
        raise LayoutError(f"at {address:#x} {problem}{hint}")
    if address + len(buf) > 1 << 32:
        raise LayoutError(f"at {address:#x} the input would end above 4 GiB")
    lines = []
    for img in images:
        first_byte = address + img.start
        base = img.link_base_for(first_byte)
        old = img.base
        img.rebase(base)
        lines.append(f"{'TE' if img.is_te else 'PE32'} image at {first_byte:#x}: "
                     f"ImageBase {old:#x} -> {base & 0xFFFFFFFF:#x}")
    return lines


def rebase(data: bytes, address: int) -> tuple[bytes, list[str]]:
    """The input rebased for `address` as the flash address of its first
    byte, and what was done."""
    if not 0 <= address < 1 << 32:
        raise LayoutError(f"address {address:#x} is not a 32-bit flash address")
    buf = bytearray(data)
    try:
        if not is_ffs(data):
            image = Image(buf, 0, len(buf), image_type(data))
            lines = rebase_images(buf, [image], address)
            return bytes(buf), lines
        f = pi.parse_ffs(buf, 0, require_valid=False)
        if f.size != len(buf):
            raise LayoutError(f"the file is {len(buf)} bytes, its header says {f.size}")
        images = file_images(buf, f)
        if not images:
            raise LayoutError("the file holds no PE32 or TE section")
        lines = rebase_images(buf, images, address, FFS_FILE_ALIGNMENT)
        refresh_file(buf, f)
        return bytes(buf), lines
    except (pi.PiFormatError, struct.error) as e:
        raise LayoutError(str(e))


EXPECTED = "an FFS file, a PE32 image, a TE image, or a firmware volume holding the file"


def read_input(path: str, data: bytes, guid_text: str | None) -> tuple[bytes, str]:
    """The bytes to rebase and what they are: a volume gives up the file
    named by its GUID, kept with the State it has there."""
    if data[:2] in (te.DOS_SIGNATURE, te.TE_SIGNATURE):
        return data, "PE32 image" if data[:2] == te.DOS_SIGNATURE else "TE image"
    what = toolcli.describe(data)
    if what.startswith("text"):
        raise toolcli.InputError(f"{path}: {what} (expected {EXPECTED})")
    if data[0x28:0x2C] == pi.FV_SIGNATURE:
        guid = modulefile.parse_guid(guid_text) if guid_text else modulefile.MODULE_GUID
        f = modulefile.file_in_volume(path, data, guid)
        return data[f.offset:f.end], f"file {modulefile.guid_text(guid)} of the volume"
    if len(data) < pi.FFS_HEADER_SIZE:
        raise toolcli.InputError(f"{path}: {len(data)} bytes, too short for any of {EXPECTED}")
    size = int.from_bytes(data[20:23], "little")
    if data[19] & pi.FFS_ATTRIB_LARGE_FILE or size < pi.FFS_HEADER_SIZE:
        raise toolcli.InputError(f"{path}: {what}, which is none of {EXPECTED}")
    if size > len(data):
        raise toolcli.InputError(f"{path}: an FFS file cut short: its header gives {size} bytes, "
                                 f"only {len(data)} are there")
    return data, "FFS file"


def main(argv=None) -> int:
    ap = toolcli.ArgumentParser(__doc__, prog="rebase.py")
    ap.add_argument("input", help="an FFS file, a PE32 image, a TE image, or a firmware volume "
                                  "(the file named by --guid is taken out of it and rebased)")
    ap.add_argument("output", help="where to write the rebased copy (replaced whole, never "
                                   "half-written)")
    ap.add_argument("--address", required=True,
                    type=toolcli.number_type("a 32-bit flash address", 0, 0xFFFFFFFF, True),
                    help="flash address of the output's first byte (the FFS file's header, "
                         "the PE32 image's DOS header or the TE header); decimal, or hex "
                         "after 0x (010 is ten); required")
    ap.add_argument("--guid", help="with a firmware volume as input, the file to take; "
                                   "default: TarvikPeim's, "
                                   f"{modulefile.guid_text(modulefile.MODULE_GUID)}")
    args = ap.parse_args(argv)
    return toolcli.run(lambda: _rebase(args), "rebase")


def _rebase(args) -> int:
    toolcli.check_output(args.output, "the rebased copy")
    data = toolcli.read_input(args.input, EXPECTED)
    data, what = read_input(args.input, data, args.guid)
    try:
        out, lines = rebase(data, args.address)
    except LayoutError as e:
        raise toolcli.InputError(f"{args.input}: {what}: {e}")
    try:
        imagefile.write_atomically(args.output, out, ".rebase.")
    except OSError as e:
        raise toolcli.InputError(f"{args.output}: cannot be written ({e.strerror})")
    for line in lines:
        print(f"rebase: {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
