"""Builders and parsers for the firmware storage formats of the UEFI PI
specification (volume 3): FFS v2 sections and files, and firmware volumes.

Everything here works on bytes and plain data classes, so a tool that packs
a module and a tool that edits a whole firmware image share one definition
of every field. Sizes above 16 MiB (the large-file and large-section forms)
are not supported and raise PiFormatError.
"""
from __future__ import annotations

import dataclasses
import struct
import uuid

# ---- GUIDs ---------------------------------------------------------------------

# File system GUID of an FFS v2 volume (EFI_FIRMWARE_FILE_SYSTEM2_GUID).
FFS2_FILE_SYSTEM_GUID = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
# Section definition GUID of LZMA-compressed GUID-defined sections.
LZMA_SECTION_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF")


def guid_bytes(guid: uuid.UUID | str) -> bytes:
    """The 16-byte EFI_GUID form: Data1..Data3 little endian, Data4 as is."""
    if isinstance(guid, str):
        guid = uuid.UUID(guid)
    return guid.bytes_le


def guid_from_bytes(raw: bytes) -> uuid.UUID:
    return uuid.UUID(bytes_le=bytes(raw[:16]))


class PiFormatError(ValueError):
    """Bytes that do not hold what the PI specification says they must."""


# ---- Checksums -------------------------------------------------------------------

def checksum8(data: bytes) -> int:
    """The byte that makes the 8-bit sum of data plus itself zero."""
    return (0x100 - (sum(data) & 0xFF)) & 0xFF


def checksum16(data: bytes) -> int:
    """The word that makes the 16-bit sum of data's little-endian words zero."""
    if len(data) % 2:
        raise PiFormatError("16-bit checksum over an odd number of bytes")
    total = sum(struct.unpack(f"<{len(data) // 2}H", data))
    return (0x10000 - (total & 0xFFFF)) & 0xFFFF


def align_up(value: int, alignment: int) -> int:
    return (value + alignment - 1) // alignment * alignment


# ---- Sections (EFI_COMMON_SECTION_HEADER) ---------------------------------------------

SECTION_HEADER_SIZE = 4          # Size[3] (header included), Type[1]
SECTION_ALIGNMENT = 4            # every section starts on a 4-byte boundary in its file
MAX_SECTION_SIZE = 0xFFFFFF      # 0xFFFFFF itself means "extended size follows"

SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_PIC = 0x11
SECTION_TE = 0x12
SECTION_DXE_DEPEX = 0x13
SECTION_VERSION = 0x14
SECTION_USER_INTERFACE = 0x15
SECTION_FIRMWARE_VOLUME_IMAGE = 0x17
SECTION_FREEFORM_SUBTYPE_GUID = 0x18
SECTION_RAW = 0x19
SECTION_PEI_DEPEX = 0x1B

# GUID-defined section attributes (EFI_GUID_DEFINED_SECTION.Attributes).
GUIDED_PROCESSING_REQUIRED = 0x0001
GUIDED_AUTH_STATUS_VALID = 0x0002


def section(section_type: int, body: bytes) -> bytes:
    """One section: the 4-byte common header, then body. No padding after it."""
    size = SECTION_HEADER_SIZE + len(body)
    if size >= MAX_SECTION_SIZE:
        raise PiFormatError(f"section of {size} bytes needs the extended header")
    return size.to_bytes(3, "little") + bytes([section_type]) + body


def ui_section(name: str) -> bytes:
    """User interface section: the name in UTF-16LE, NUL-terminated."""
    return section(SECTION_USER_INTERFACE, ui_string(name))


def ui_string(name: str) -> bytes:
    return name.encode("utf-16-le") + b"\0\0"


def raw_section(size: int, fill: int = 0x00) -> bytes:
    """A raw section of exactly size bytes (header included), used as filler."""
    if size < SECTION_HEADER_SIZE:
        raise PiFormatError(f"a raw section cannot be {size} bytes")
    return section(SECTION_RAW, bytes([fill]) * (size - SECTION_HEADER_SIZE))


def guid_defined_section(definition: uuid.UUID, data: bytes,
                         attributes: int = GUIDED_PROCESSING_REQUIRED) -> bytes:
    """GUID-defined section: common header, SectionDefinitionGuid (16),
    DataOffset (2, from the section's start), Attributes (2), then data."""
    data_offset = SECTION_HEADER_SIZE + 16 + 2 + 2
    return section(SECTION_GUID_DEFINED,
                   guid_bytes(definition) + struct.pack("<HH", data_offset, attributes) + data)


# ---- Dependency expressions (PEI and DXE) ------------------------------------------------

DEPEX_BEFORE = 0x00
DEPEX_AFTER = 0x01
DEPEX_PUSH = 0x02     # followed by a 16-byte GUID
DEPEX_AND = 0x03
DEPEX_OR = 0x04
DEPEX_NOT = 0x05
DEPEX_TRUE = 0x06
DEPEX_FALSE = 0x07
DEPEX_END = 0x08
DEPEX_SOR = 0x09

# A module that depends on nothing.
DEPEX_ALWAYS = bytes([DEPEX_TRUE, DEPEX_END])


def depex_push(guid: uuid.UUID | str) -> bytes:
    return bytes([DEPEX_PUSH]) + guid_bytes(guid)


# ---- FFS files (EFI_FFS_FILE_HEADER) ----------------------------------------------------

FFS_HEADER_SIZE = 24   # Name[16], IntegrityCheck[2], Type[1], Attributes[1], Size[3], State[1]
FFS_ALIGNMENT = 8      # every file starts on an 8-byte boundary from the volume's start
MAX_FFS_SIZE = 0xFFFFFF

FV_FILETYPE_RAW = 0x01
FV_FILETYPE_FREEFORM = 0x02
FV_FILETYPE_SECURITY_CORE = 0x03
FV_FILETYPE_PEI_CORE = 0x04
FV_FILETYPE_DXE_CORE = 0x05
FV_FILETYPE_PEIM = 0x06
FV_FILETYPE_DRIVER = 0x07
FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B
FV_FILETYPE_FFS_PAD = 0xF0

FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_FIXED = 0x04
FFS_ATTRIB_DATA_ALIGNMENT = 0x38   # bits 5:3, an index into FFS_DATA_ALIGNMENTS
FFS_ATTRIB_CHECKSUM = 0x40         # IntegrityCheck.File is a real checksum of the data

# Alignment of the file's data (the bytes after the header) for each value of
# the data-alignment bits.
FFS_DATA_ALIGNMENTS = (1, 16, 128, 512, 1024, 4096, 32768, 65536)

# IntegrityCheck.File when FFS_ATTRIB_CHECKSUM is clear.
FFS_FIXED_CHECKSUM = 0xAA

# State bits as the PI specification names them, for erase polarity 0. On a
# volume whose erased flash reads 1 (erase polarity 1) each bit is stored
# inverted, so a valid file there has State 0xF8.
EFI_FILE_HEADER_CONSTRUCTION = 0x01
EFI_FILE_HEADER_VALID = 0x02
EFI_FILE_DATA_VALID = 0x04
EFI_FILE_MARKED_FOR_UPDATE = 0x08
EFI_FILE_DELETED = 0x10
EFI_FILE_HEADER_INVALID = 0x20
FILE_STATE_VALID = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID


def stored_state(state: int, erase_polarity: int) -> int:
    """The State byte as stored on a volume of that erase polarity."""
    return (~state & 0xFF) if erase_polarity else state


def data_alignment_bits(alignment: int) -> int:
    """FFS_ATTRIB_DATA_ALIGNMENT bits that ask for exactly this alignment."""
    if alignment not in FFS_DATA_ALIGNMENTS:
        raise PiFormatError(f"no FFS data alignment of {alignment}")
    return FFS_DATA_ALIGNMENTS.index(alignment) << 3


def data_alignment_for(required: int) -> int:
    """The smallest FFS data alignment that guarantees the required one.
    Data always starts 8-aligned (files are, and the header is 24 bytes),
    so a requirement of up to 8 needs no alignment attribute."""
    for alignment in FFS_DATA_ALIGNMENTS:
        if max(alignment, FFS_ALIGNMENT) % required == 0:
            return alignment
    raise PiFormatError(f"no FFS data alignment covers {required}")


def file_data_alignment(attributes: int) -> int:
    return FFS_DATA_ALIGNMENTS[(attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3]


def ffs_file(name: uuid.UUID | str, file_type: int, data: bytes, *,
             alignment: int = 1, data_checksum: bool = True,
             erase_polarity: int = 1) -> bytes:
    """One FFS v2 file: the 24-byte header, then data (its sections, each
    already padded to 4 bytes by the caller except the last)."""
    size = FFS_HEADER_SIZE + len(data)
    if size > MAX_FFS_SIZE:
        raise PiFormatError(f"file of {size} bytes needs the large-file header")
    attributes = data_alignment_bits(alignment)
    if data_checksum:
        attributes |= FFS_ATTRIB_CHECKSUM
    header = bytearray(FFS_HEADER_SIZE)
    header[0:16] = guid_bytes(name)                            # Name
    header[18] = file_type                                     # Type
    header[19] = attributes                                    # Attributes
    header[20:23] = size.to_bytes(3, "little")                 # Size, header included
    # IntegrityCheck.Header: the header sums to 0 with IntegrityCheck.File and
    # State counted as 0, so it is computed while both are still 0.
    header[16] = checksum8(header)
    # IntegrityCheck.File: the data's checksum, or the fixed value.
    header[17] = checksum8(data) if data_checksum else FFS_FIXED_CHECKSUM
    # State: header construction, header valid and data valid all set, in
    # the volume's polarity (0xF8 where erased flash reads 1).
    header[23] = stored_state(FILE_STATE_VALID, erase_polarity)
    return bytes(header) + data


def pad_file(size: int, erase_polarity: int = 1) -> bytes:
    """A pad file of exactly size bytes (header included); its data is erased flash."""
    if size < FFS_HEADER_SIZE:
        raise PiFormatError(f"a pad file cannot be {size} bytes")
    fill = b"\xff" if erase_polarity else b"\0"
    # Pad files carry no name of their own; the all-ones name is what erased
    # flash would read, so no real file is mistaken for it.
    return ffs_file(uuid.UUID(bytes=b"\xff" * 16), FV_FILETYPE_FFS_PAD,
                    fill * (size - FFS_HEADER_SIZE), data_checksum=False,
                    erase_polarity=erase_polarity)


@dataclasses.dataclass
class ModuleFile:
    """An FFS file that holds an executable image, and where the image lies."""
    data: bytes
    alignment: int          # the file's data alignment
    image_offset: int       # offset of the image's first byte from the file's start


def module_file(name: uuid.UUID | str, file_type: int, depex: bytes | None,
                image_type: int, image: bytes, image_alignment: int,
                image_phase: int = 0, ui_name: str | None = None,
                erase_polarity: int = 1) -> ModuleFile:
    """A module file laid out for execution in place.

    Before memory exists the PEI core runs an image where it lies and skips
    one that is not on its own section alignment. The file's data alignment
    is set to cover image_alignment, and a raw filler section goes in front
    of the image section where the image would otherwise start elsewhere, so
    that the image's first byte lands on image_phase modulo image_alignment
    in any volume that honours the file's alignment. (A PE32 wants phase 0;
    a TE image's sections start a fixed distance after its header.)
    Sections: dependency expression, filler if needed, image, user interface.
    """
    alignment = data_alignment_for(image_alignment)
    data = bytearray()
    if depex is not None:
        dep_section = {FV_FILETYPE_PEIM: SECTION_PEI_DEPEX}.get(file_type, SECTION_DXE_DEPEX)
        data += section(dep_section, depex)
        data += b"\0" * (align_up(len(data), SECTION_ALIGNMENT) - len(data))
    # Where the image section's header has to start so that its body starts
    # on the phase; the gap in front of it becomes a raw section.
    body_at = len(data) + SECTION_HEADER_SIZE
    gap = (image_phase - body_at) % image_alignment
    if gap % SECTION_ALIGNMENT:
        raise PiFormatError(f"image phase {image_phase} is not on a 4-byte boundary")
    if gap:
        data += raw_section(gap)   # gap is a multiple of 4, so at least a header
    image_offset = FFS_HEADER_SIZE + len(data) + SECTION_HEADER_SIZE
    data += section(image_type, image)
    if ui_name is not None:
        data += b"\0" * (align_up(len(data), SECTION_ALIGNMENT) - len(data))
        data += ui_section(ui_name)
    return ModuleFile(ffs_file(name, file_type, bytes(data), alignment=alignment,
                               erase_polarity=erase_polarity),
                      alignment, image_offset)


# ---- Parsing files and sections -------------------------------------------------------

@dataclasses.dataclass
class Section:
    offset: int             # of the header, in the buffer given to iter_sections
    type: int
    size: int               # header included
    body_offset: int

    @property
    def end(self) -> int:
        return self.offset + self.size


def iter_sections(buf: bytes, start: int, end: int):
    """Yields the sections in buf[start:end], checking their sizes."""
    offset = start
    while offset + SECTION_HEADER_SIZE <= end:
        size = int.from_bytes(buf[offset:offset + 3], "little")
        if size == MAX_SECTION_SIZE:
            raise PiFormatError(f"extended section at 0x{offset:X} is not supported")
        if size < SECTION_HEADER_SIZE or offset + size > end:
            raise PiFormatError(f"section at 0x{offset:X} has size {size}")
        yield Section(offset, buf[offset + 3], size, offset + SECTION_HEADER_SIZE)
        offset = align_up(offset + size, SECTION_ALIGNMENT)
    if offset < end and any(buf[offset:end]):
        raise PiFormatError(f"stray bytes after the last section at 0x{offset:X}")


@dataclasses.dataclass
class FfsFile:
    offset: int             # of the header, in the buffer given to parse_ffs
    name: uuid.UUID
    type: int
    attributes: int
    size: int               # header included
    state: int              # as stored

    @property
    def data_offset(self) -> int:
        return self.offset + FFS_HEADER_SIZE

    @property
    def end(self) -> int:
        return self.offset + self.size

    @property
    def data_alignment(self) -> int:
        return file_data_alignment(self.attributes)


def parse_ffs(buf: bytes, offset: int = 0, erase_polarity: int = 1,
              require_valid: bool = True, limit: int | None = None) -> FfsFile:
    """Parses and checks the file whose header is at offset: size, both
    checksums and (unless require_valid is False) a State that marks a
    valid, undeleted file for the erase polarity. The file must end by
    limit (default: the end of buf)."""
    limit = len(buf) if limit is None else limit
    header = bytes(buf[offset:offset + FFS_HEADER_SIZE])
    if len(header) < FFS_HEADER_SIZE:
        raise PiFormatError(f"truncated file header at 0x{offset:X}")
    size = int.from_bytes(header[20:23], "little")
    attributes = header[19]
    if attributes & FFS_ATTRIB_LARGE_FILE:
        raise PiFormatError(f"large file at 0x{offset:X} is not supported")
    if size < FFS_HEADER_SIZE or offset + size > limit:
        raise PiFormatError(f"file at 0x{offset:X} has size {size}")
    zeroed = header[:17] + b"\0" + header[18:23] + b"\0"
    if sum(zeroed) & 0xFF:
        raise PiFormatError(f"file at 0x{offset:X}: bad header checksum")
    data = buf[offset + FFS_HEADER_SIZE:offset + size]
    if attributes & FFS_ATTRIB_CHECKSUM:
        if (sum(data) + header[17]) & 0xFF:
            raise PiFormatError(f"file at 0x{offset:X}: bad data checksum")
    elif header[17] != FFS_FIXED_CHECKSUM:
        raise PiFormatError(f"file at 0x{offset:X}: data checksum 0x{header[17]:02X}, "
                            f"not 0x{FFS_FIXED_CHECKSUM:02X}")
    state = header[23]
    bits = stored_state(state, erase_polarity)
    valid = (bits & FILE_STATE_VALID == FILE_STATE_VALID and
             not bits & (EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID))
    if require_valid and not valid:
        raise PiFormatError(f"file at 0x{offset:X}: State 0x{state:02X} is not a valid "
                            f"file for erase polarity {erase_polarity}")
    return FfsFile(offset, guid_from_bytes(header), header[18], attributes, size, state)


def file_sections(buf: bytes, ffs: FfsFile) -> list[Section]:
    return list(iter_sections(buf, ffs.data_offset, ffs.end))


# ---- Firmware volumes (EFI_FIRMWARE_VOLUME_HEADER) ----------------------------------------

FV_SIGNATURE = b"_FVH"
FV_REVISION = 2
FV_HEADER_FIXED_SIZE = 0x38      # up to and including Revision; the block map follows

EFI_FVB2_READ_DISABLED_CAP = 0x00000001
EFI_FVB2_READ_ENABLED_CAP = 0x00000002
EFI_FVB2_READ_STATUS = 0x00000004
EFI_FVB2_WRITE_DISABLED_CAP = 0x00000008
EFI_FVB2_WRITE_ENABLED_CAP = 0x00000010
EFI_FVB2_WRITE_STATUS = 0x00000020
EFI_FVB2_LOCK_CAP = 0x00000040
EFI_FVB2_LOCK_STATUS = 0x00000080
EFI_FVB2_STICKY_WRITE = 0x00000200
EFI_FVB2_MEMORY_MAPPED = 0x00000400
EFI_FVB2_ERASE_POLARITY = 0x00000800
EFI_FVB2_ALIGNMENT = 0x001F0000   # bits 20:16: the volume is aligned to 2**n
EFI_FVB2_WEAK_ALIGNMENT = 0x80000000


def fv_alignment_bits(alignment: int) -> int:
    if alignment & (alignment - 1) or not 1 <= alignment <= 1 << 31:
        raise PiFormatError(f"volume alignment {alignment} is not a power of two")
    return (alignment.bit_length() - 1) << 16


def fv_header(fv_length: int, block_size: int, attributes: int) -> bytes:
    """Volume header with a one-entry block map and no extended header."""
    if fv_length % block_size:
        raise PiFormatError("volume length is not a whole number of blocks")
    block_map = struct.pack("<II", fv_length // block_size, block_size)  # {NumBlocks, Length}
    block_map += struct.pack("<II", 0, 0)                                 # terminator
    header_length = FV_HEADER_FIXED_SIZE + len(block_map)
    header = bytearray()
    header += b"\0" * 16                                  # ZeroVector
    header += guid_bytes(FFS2_FILE_SYSTEM_GUID)           # FileSystemGuid
    header += struct.pack("<Q", fv_length)                # FvLength, header included
    header += FV_SIGNATURE                                # Signature
    header += struct.pack("<I", attributes)               # Attributes
    header += struct.pack("<H", header_length)            # HeaderLength
    header += struct.pack("<H", 0)                        # Checksum, filled in below
    header += struct.pack("<H", 0)                        # ExtHeaderOffset: none
    header += b"\0"                                       # Reserved
    header += bytes([FV_REVISION])                        # Revision
    header += block_map
    struct.pack_into("<H", header, 0x32, checksum16(bytes(header)))
    return bytes(header)


def place_files(files: list[bytes], start: int, erase_polarity: int = 1) -> bytes:
    """Lays files out from volume offset start (8-byte aligned): each on an
    8-byte boundary, with a pad file in front of one whose data alignment
    would not otherwise hold. Returns the bytes from start to the end of
    the last file."""
    fill = b"\xff" if erase_polarity else b"\0"
    out = bytearray()
    for f in files:
        here = start + len(out)
        out += fill * (align_up(here, FFS_ALIGNMENT) - here)
        here = start + len(out)
        alignment = file_data_alignment(f[19])
        if (here + FFS_HEADER_SIZE) % alignment:
            data_at = align_up(here + FFS_HEADER_SIZE, alignment)
            # The pad file must itself fit: a header and whole 8-byte units.
            while data_at - FFS_HEADER_SIZE - here < FFS_HEADER_SIZE:
                data_at += alignment
            out += pad_file(data_at - FFS_HEADER_SIZE - here, erase_polarity)
        out += f
    return bytes(out)


def fv_image(files: list[bytes], block_size: int = 0x1000, erase_polarity: int = 1,
             alignment: int | None = None) -> bytes:
    """A complete FFS v2 volume holding files, free space erased."""
    max_file_alignment = max([8] + [file_data_alignment(f[19]) for f in files])
    alignment = alignment or max_file_alignment
    attributes = (EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS |
                  EFI_FVB2_MEMORY_MAPPED | fv_alignment_bits(alignment))
    if erase_polarity:
        attributes |= EFI_FVB2_ERASE_POLARITY
    header_length = len(fv_header(block_size, block_size, attributes))
    body = place_files(files, header_length, erase_polarity)
    length = align_up(header_length + len(body), block_size)
    fill = b"\xff" if erase_polarity else b"\0"
    return (fv_header(length, block_size, attributes) + body +
            fill * (length - header_length - len(body)))


@dataclasses.dataclass
class FvHeader:
    offset: int
    length: int
    attributes: int
    header_length: int
    ext_header_offset: int
    block_map: list[tuple[int, int]]

    @property
    def erase_polarity(self) -> int:
        return 1 if self.attributes & EFI_FVB2_ERASE_POLARITY else 0

    @property
    def end(self) -> int:
        return self.offset + self.length


def parse_fv_header(buf: bytes, offset: int = 0) -> FvHeader:
    if buf[offset + 0x28:offset + 0x2C] != FV_SIGNATURE:
        raise PiFormatError(f"no volume signature at 0x{offset:X}")
    fv_length, = struct.unpack_from("<Q", buf, offset + 0x20)
    attributes, header_length, _, ext_offset = struct.unpack_from("<IHHH", buf, offset + 0x2C)
    if header_length < FV_HEADER_FIXED_SIZE + 8 or offset + fv_length > len(buf):
        raise PiFormatError(f"volume at 0x{offset:X} has impossible sizes")
    if sum(struct.unpack_from(f"<{header_length // 2}H", buf, offset)) & 0xFFFF:
        raise PiFormatError(f"volume at 0x{offset:X}: bad header checksum")
    if guid_from_bytes(buf[offset + 16:offset + 32]) != FFS2_FILE_SYSTEM_GUID:
        raise PiFormatError(f"volume at 0x{offset:X} is not FFS v2")
    block_map = []
    at = offset + FV_HEADER_FIXED_SIZE
    while at + 8 <= offset + header_length:
        entry = struct.unpack_from("<II", buf, at)
        if entry == (0, 0):
            break
        block_map.append(entry)
        at += 8
    return FvHeader(offset, fv_length, attributes, header_length, ext_offset, block_map)


def fv_files(buf: bytes, fv: FvHeader) -> list[FfsFile]:
    """Every file of the volume, in order; stops at the free space."""
    at = fv.offset + fv.header_length
    if fv.ext_header_offset:
        ext_size, = struct.unpack_from("<I", buf, fv.offset + fv.ext_header_offset + 16)
        at = fv.offset + fv.ext_header_offset + ext_size
    erased = b"\xff" if fv.erase_polarity else b"\0"
    files = []
    while True:
        at = fv.offset + align_up(at - fv.offset, FFS_ALIGNMENT)
        if at + FFS_HEADER_SIZE > fv.end:
            break
        if buf[at:at + FFS_HEADER_SIZE] == erased * FFS_HEADER_SIZE:
            break
        f = parse_ffs(buf, at, fv.erase_polarity, limit=fv.end)
        files.append(f)
        at = f.end
    free = buf[at:fv.end]
    if free.count(erased[0]) != len(free):
        raise PiFormatError(f"volume at 0x{fv.offset:X}: free space at 0x{at:X} is not erased")
    return files
