#!/usr/bin/python3
"""Puts a PEIM file (.ffs) into the PEI volume of Debian's IA32 OVMF image.

That firmware keeps its PEI volume inside an LZMA-compressed GUID-defined
section of a "volume image" file in the first (outer) volume of the flash.
SEC unpacks the section into RAM and the PEI core runs every module there, in
place, so each module is linked at its own address in the unpacked volume.
This tool:

  1. checks the layout and unpacks the section (an LZMA "alone" stream);
  2. places the file in the PEI volume, on its data alignment, with pad files;
  3. rebases the new image, and every image it moves, to the address it will
     run at, by applying the image's own base relocations;
  4. fixes sizes and checksums, recompresses, and rebuilds the enclosing
     section and file in the outer volume, keeping the flash size.

Placements:
  end         after the last file of the PEI volume; the PEI core reaches the
              module after permanent memory exists and runs it from a copy.
  after-core  right after the PEI core: every later file moves by a multiple
              of 4 KiB (so every alignment they had still holds) and a pad
              file fills the rest of the gap; the module runs in place before
              memory exists.

The module may be the project's FFS file, the FFS file an EDK II build writes
(its State bits are set for the PEI volume's erase polarity, as GenFv sets
them when it builds a volume), or a built firmware volume, from which the
file with the module's GUID (--guid) is taken.

On bad input it prints one line to stderr that names the file, says what it
holds and what was expected, exits 2 and writes no output.
"""

import lzma
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ffs"))
import imagefile  # noqa: E402
import modulefile  # noqa: E402
import pi  # noqa: E402  (the project's FFS, section and volume formats)
import toolcli  # noqa: E402
from rebase import Image, LayoutError, file_images, refresh_file  # noqa: E402,F401

# Moving files by a multiple of this keeps every alignment up to 4 KiB.
MOVE_GRANULE = 0x1000


# ---- LZMA, as that firmware packs its volumes -------------------------------------

# These settings reproduce the original stream's five property bytes
# (5d 00 00 00 01: lc=3 lp=0 pb=2, 16 MiB dictionary).
LZMA_FILTERS = [{"id": lzma.FILTER_LZMA1, "preset": 9, "dict_size": 0x1000000,
                 "lc": 3, "lp": 0, "pb": 2}]


def lzma_unpack(stream):
    if len(stream) < 13:
        raise LayoutError("LZMA section too short")
    declared, = struct.unpack_from("<Q", stream, 5)
    try:
        data = lzma.decompress(stream, format=lzma.FORMAT_ALONE)
    except lzma.LZMAError as e:
        raise LayoutError(f"LZMA section does not decompress: {e}")
    if declared != len(data):
        raise LayoutError(f"LZMA size field {declared:#x} != unpacked size {len(data):#x}")
    return data


def lzma_pack(data):
    stream = bytearray(lzma.compress(data, format=lzma.FORMAT_ALONE, filters=LZMA_FILTERS))
    # The encoder writes "size unknown" (all ones); the firmware's decoder
    # sizes its output from this field, so it must hold the real size.
    struct.pack_into("<Q", stream, 5, len(data))
    return bytes(stream)


# ---- the firmware's layout ---------------------------------------------------------------

class Firmware:
    def __init__(self, flash):
        self.flash = flash
        try:
            self.outer = pi.parse_fv_header(flash, 0)
            outer_files = pi.fv_files(flash, self.outer)
        except pi.PiFormatError as e:
            raise LayoutError(f"not this firmware's layout: {e}")
        hosts = []
        for f in outer_files:
            if f.type != pi.FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
                continue
            sections = pi.file_sections(flash, f)
            if (len(sections) == 1 and sections[0].type == pi.SECTION_GUID_DEFINED and
                    pi.guid_from_bytes(flash[sections[0].body_offset:]) == pi.LZMA_SECTION_GUID):
                hosts.append((f, sections[0]))
        if len(hosts) != 1:
            raise LayoutError(f"not this firmware's layout: expected one volume-image file "
                              f"holding only an LZMA section, found {len(hosts)}")
        self.host_file, self.host_section = hosts[0]
        sec = self.host_section
        self.data_offset, self.guided_attributes = struct.unpack_from(
            "<HH", flash, sec.body_offset + 16)
        if self.data_offset != 24:  # the stream follows the 24-byte header directly
            raise LayoutError(f"not this firmware's layout: LZMA section DataOffset "
                              f"{self.data_offset:#x}")
        self.unpacked = bytearray(lzma_unpack(flash[sec.offset + self.data_offset:sec.end]))
        self.pei = None
        # The PEI and DXE cores, whose images say which CPU mode each phase runs in.
        self.cores = []
        try:
            for inner in pi.iter_sections(self.unpacked, 0, len(self.unpacked)):
                if inner.type != pi.SECTION_FIRMWARE_VOLUME_IMAGE:
                    continue
                fv = pi.parse_fv_header(self.unpacked, inner.body_offset)
                files = pi.fv_files(self.unpacked, fv)
                if any(f.type == pi.FV_FILETYPE_PEI_CORE for f in files):
                    self.pei = fv
                self.cores += [f for f in files if f.type in (pi.FV_FILETYPE_PEI_CORE,
                                                              pi.FV_FILETYPE_DXE_CORE)]
        except pi.PiFormatError as e:
            raise LayoutError(f"not this firmware's layout: {e}")
        if self.pei is None:
            raise LayoutError("not this firmware's layout: no PEI volume (one holding a "
                              "PEI core) in the LZMA section")
        check_architecture(self)
        self.volume_base = self._volume_base()

    def pei_files(self):
        return pi.fv_files(self.unpacked, self.pei)

    def _volume_base(self):
        """Where the unpacked PEI volume runs, read off its own modules.

        Every module there is linked at (volume base + its place in the
        volume); all of them must agree on one base, and a new or moved image
        is rebased by the same rule.
        """
        bases = set()
        for f in self.pei_files():
            for img in file_images(self.unpacked, f):
                bases.add(img.base - img.link_base_for(img.start - self.pei.offset))
        if len(bases) != 1:
            raise LayoutError(f"not this firmware's layout: its PEI modules are linked at "
                              f"{len(bases)} different volume bases")
        return bases.pop()

    def rebase_all(self, f):
        for img in file_images(self.unpacked, f):
            img.rebase(self.volume_base + img.link_base_for(img.start - self.pei.offset))
        return file_images(self.unpacked, f)

    def repack(self):
        """The whole flash with the changed PEI volume packed back in."""
        flash, f = self.flash, self.host_file
        stream = lzma_pack(bytes(self.unpacked))
        head = flash[self.host_section.body_offset:self.host_section.offset + self.data_offset]
        section = pi.guid_defined_section(pi.guid_from_bytes(head), stream,
                                          self.guided_attributes)
        if f.attributes & ~(pi.FFS_ATTRIB_DATA_ALIGNMENT | pi.FFS_ATTRIB_CHECKSUM):
            raise LayoutError(f"volume-image file attributes {f.attributes:#04x} not supported")
        new_file = bytearray(pi.ffs_file(
            f.name, f.type, section, alignment=pi.file_data_alignment(f.attributes),
            data_checksum=bool(f.attributes & pi.FFS_ATTRIB_CHECKSUM),
            erase_polarity=self.outer.erase_polarity))
        new_file[23] = f.state
        end = f.offset + len(new_file)
        if end > self.outer.end:
            raise LayoutError(f"recompressed volume image ({len(new_file):#x} bytes) does not "
                              f"fit the outer volume")
        erased = b"\xff" if self.outer.erase_polarity else b"\0"
        out = bytearray(flash)
        out[f.offset:end] = new_file
        # Nothing follows that file in the outer volume (checked when the
        # volume was parsed): the rest is free space again.
        out[end:self.outer.end] = erased * (self.outer.end - end)
        assert len(out) == len(flash)
        return bytes(out)


# ---- placing the file ---------------------------------------------------------------------

def place_at_or_after(start, alignment):
    """The first file offset at or after start (8-aligned) whose data lies on
    alignment; a gap in front of it must be able to hold a pad file."""
    pos = pi.align_up(start, pi.FFS_ALIGNMENT)
    while (pos + pi.FFS_HEADER_SIZE) % alignment or 0 < pos - start < pi.FFS_HEADER_SIZE:
        pos += pi.FFS_ALIGNMENT
    return pos


def insert(fw, module, placement):
    """Puts module into fw's PEI volume; returns its offset in the volume."""
    buf, pei = fw.unpacked, fw.pei
    try:
        mod = pi.parse_ffs(module, 0, pei.erase_polarity)
    except pi.PiFormatError as e:
        raise LayoutError(f"module file: {e}")
    if mod.size != len(module):
        raise LayoutError(f"module file is {len(module)} bytes, its header says {mod.size}")
    if mod.type != pi.FV_FILETYPE_PEIM:
        raise LayoutError(f"module file is of type {mod.type:#04x}, not a PEIM (0x06)")
    files = fw.pei_files()
    if any(f.name == mod.name for f in files):
        raise LayoutError(f"the file {mod.name} is already present in the PEI volume")
    alignment = mod.data_alignment
    erased = b"\xff" if pei.erase_polarity else b"\0"
    used_end = pi.align_up(files[-1].end - pei.offset, pi.FFS_ALIGNMENT) + pei.offset

    if placement == "end":
        gap_start, shift, moved = used_end, 0, []
        at = place_at_or_after(gap_start, alignment)
        needed_end = at + mod.size
    else:
        cores = [f for f in files if f.type == pi.FV_FILETYPE_PEI_CORE]
        if len(cores) != 1:
            raise LayoutError(f"expected one PEI core, found {len(cores)}")
        gap_start = pi.align_up(cores[0].end - pei.offset, pi.FFS_ALIGNMENT) + pei.offset
        moved = [f for f in files if f.offset >= gap_start]
        granule = max([MOVE_GRANULE] + [f.data_alignment for f in moved])
        at = place_at_or_after(gap_start, alignment)
        mod_end = pi.align_up(at + mod.size - pei.offset, pi.FFS_ALIGNMENT) + pei.offset
        shift = pi.align_up(mod_end - gap_start, granule)
        # A pad file fills what the module leaves of the gap, so that rest
        # is either nothing or at least a pad file's header.
        while 0 < gap_start + shift - mod_end < pi.FFS_HEADER_SIZE:
            shift += granule
        needed_end = used_end + shift
    if needed_end > pei.end:
        raise LayoutError(f"no room left in the PEI volume: {needed_end - used_end:#x} bytes "
                          f"needed, {pei.end - used_end:#x} free")

    if shift:
        buf[gap_start + shift:used_end + shift] = bytes(buf[gap_start:used_end])
        buf[gap_start:gap_start + shift] = erased * shift
    if at > gap_start:
        buf[gap_start:at] = pi.pad_file(at - gap_start, pei.erase_polarity)
    buf[at:at + mod.size] = module
    mod_end = pi.align_up(at + mod.size - pei.offset, pi.FFS_ALIGNMENT) + pei.offset
    if shift and mod_end < gap_start + shift:
        buf[mod_end:gap_start + shift] = pi.pad_file(gap_start + shift - mod_end,
                                                     pei.erase_polarity)

    # The new image and every moved one must be linked where they now lie.
    placed = None
    for f in fw.pei_files():
        if f.offset == at or (shift and f.offset >= gap_start + shift):
            images = fw.rebase_all(f)
            refresh_file(buf, f)
            if f.offset == at:
                placed = images
    pi.fv_files(buf, pei)  # every checksum and size holds again
    if not placed:
        raise LayoutError("module file holds no PE32 or TE section")
    for img in placed:
        where = img.start + img.rva_to_offset - pei.offset
        if where % img.section_alignment:
            raise LayoutError(f"module image lands at volume offset {where:#x}, off its "
                              f"{img.section_alignment}-byte section alignment; the PEI core "
                              f"would skip it")
    return at - pei.offset


def check_architecture(fw):
    """Refuses a firmware whose PEI or DXE core is not an IA32 image. An
    X64 OVMF may run PEI in 32-bit mode, but its DXE phase needs a 64-bit
    CPU, which qemu-system-i386 (and the board the module is for) lacks."""
    for f in fw.cores:
        phase = "PEI" if f.type == pi.FV_FILETYPE_PEI_CORE else "DXE"
        for s in pi.file_sections(fw.unpacked, f):
            if s.type not in (pi.SECTION_PE32, pi.SECTION_TE):
                continue
            machine, how = image_machine(fw.unpacked, s)
            if machine is not None and machine != IMAGE_FILE_MACHINE_I386:
                name = MACHINES.get(machine, "an architecture this tool does not know")
                raise LayoutError(f"firmware for {name}, not IA32: its {phase} core (file "
                                  f"{modulefile.guid_text(f.name)}) is {how} with COFF Machine "
                                  f"{machine:#06x}")


IMAGE_FILE_MACHINE_I386 = 0x014C
MACHINES = {0x014C: "IA32", 0x8664: "X64", 0xAA64: "AARCH64", 0x01C2: "ARM", 0x5064: "RISCV64",
            0x6264: "LOONGARCH64", 0x0200: "IPF"}
DEFAULT_FIRMWARE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"


def image_machine(buf, s):
    """(COFF Machine, what kind of image) of the PE32 or TE image in section s."""
    body = bytes(buf[s.body_offset:s.end])
    if s.type == pi.SECTION_TE and body[:2] == b"VZ" and len(body) >= 4:
        return struct.unpack_from("<H", body, 2)[0], "a TE image"
    if body[:2] == b"MZ" and len(body) >= 0x40:
        pe_offset, = struct.unpack_from("<I", body, 0x3C)
        if body[pe_offset:pe_offset + 4] == b"PE\0\0" and pe_offset + 26 <= len(body):
            machine, = struct.unpack_from("<H", body, pe_offset + 4)
            magic, = struct.unpack_from("<H", body, pe_offset + 24)
            return machine, "a PE32+ image" if magic == 0x20B else "a PE32 image"
    return None, ""


def main(argv=None):
    ap = toolcli.ArgumentParser(__doc__, prog="ovmf_insert.py")
    ap.add_argument("firmware", help=f"the IA32 OVMF code image, {DEFAULT_FIRMWARE} or a copy")
    ap.add_argument("module", help="the module: build/image/TarvikPeim.ffs, the <guid>.ffs an "
                                   "EDK II build writes under Build/.../FV/Ffs/, or a built "
                                   "firmware volume (.Fv) that holds the module's file")
    ap.add_argument("output", help="the firmware image to write (replaced whole, never "
                                   "half-written)")
    ap.add_argument("--placement", choices=["end", "after-core"], default="after-core",
                    help="where in the PEI volume the file goes: right after the PEI core, "
                         "where the module runs in place before memory exists (after-core), or "
                         "after the last file, where the PEI core runs it from a copy once "
                         "memory exists (end); default: after-core")
    ap.add_argument("--guid", default=modulefile.guid_text(modulefile.MODULE_GUID),
                    help="the file to take out of a firmware volume given as the module; "
                         f"default: TarvikPeim's, {modulefile.guid_text(modulefile.MODULE_GUID)}")
    args = ap.parse_args(argv)
    return toolcli.run(lambda: _insert(args), "ovmf_insert")


def _insert(args):
    guid = modulefile.parse_guid(args.guid)
    toolcli.check_output(args.output, "the firmware image to write")
    flash = toolcli.read_input(args.firmware, "the IA32 OVMF code image")
    module_data = toolcli.read_input(args.module, modulefile.EXPECTED)
    try:
        fw = Firmware(flash)
    except (LayoutError, ValueError, struct.error, IndexError) as e:
        raise toolcli.InputError(f"{args.firmware}: {toolcli.describe(flash)}: {e} (expected "
                                 f"Debian's IA32 OVMF code image, {DEFAULT_FIRMWARE})")
    module = modulefile.read(args.module, module_data, fw.pei.erase_polarity,
                             guid if module_data[0x28:0x2C] == pi.FV_SIGNATURE else None)
    try:
        offset = insert(fw, module.data, args.placement)
        out = fw.repack()
    except (LayoutError, pi.PiFormatError) as e:
        raise toolcli.InputError(f"{args.module}: {e}")
    if len(out) != len(flash):
        raise toolcli.InputError(f"{args.firmware}: the repacked image would be {len(out)} "
                                 f"bytes, not {len(flash)}")
    try:
        imagefile.write_atomically(args.output, out, ".ovmf_insert.")
    except OSError as e:
        raise toolcli.InputError(f"{args.output}: cannot be written ({e.strerror})")
    state = (f"; State set to {module.data[23]:#04x} for the volume's erase polarity "
             f"{fw.pei.erase_polarity}, as GenFv does" if module.state_changed else "")
    print(f"ovmf_insert: {os.path.basename(args.module)} ({module.source}{state}) at PEI volume "
          f"offset {offset:#x} (address {fw.volume_base + offset:#x} once unpacked), "
          f"placement {args.placement}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
