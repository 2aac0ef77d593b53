"""The module's FFS file out of whatever an integrator has at hand.

  - an FFS file as the project packs it (State 0xF8, a valid file where
    erased flash reads 1);
  - an FFS file as EDK II's GenFfs writes it (State 0x07: GenFfs writes the
    State bits in their erase-polarity-0 form and GenFv inverts them when it
    places the file in a volume of polarity 1); the file is given the State
    its target volume needs, as GenFv does;
  - a firmware volume (a built .Fv), from which the file with the module's
    GUID is taken.

A PE32 or TE image, text, or a file cut short is refused with what it is and
what was expected (toolcli.InputError).
"""
from __future__ import annotations

import dataclasses
import uuid

import pi
import toolcli

# FILE_GUID of TarvikPeim (TarvikDebugPkg/TarvikPeim/TarvikPeim.inf).
MODULE_GUID = uuid.UUID("EE44A5B3-6277-4C1C-8CAD-72193EA8BB28")

EXPECTED = "an FFS file (.ffs) or a firmware volume (.Fv) holding one"
PACK_HINT = ("pack it first with `Tools/ffs/mkffs.py --inf "
             "TarvikDebugPkg/TarvikPeim/TarvikPeim.inf --efi IMAGE --out-dir DIR`, or take the "
             "<guid>.ffs that EDK II's build writes under Build/.../FV/Ffs/")

FILE_TYPES = {pi.FV_FILETYPE_RAW: "RAW", pi.FV_FILETYPE_FREEFORM: "FREEFORM",
              pi.FV_FILETYPE_SECURITY_CORE: "SEC core", pi.FV_FILETYPE_PEI_CORE: "PEI core",
              pi.FV_FILETYPE_DXE_CORE: "DXE core", pi.FV_FILETYPE_PEIM: "PEIM",
              pi.FV_FILETYPE_DRIVER: "DXE driver",
              pi.FV_FILETYPE_FIRMWARE_VOLUME_IMAGE: "volume image",
              pi.FV_FILETYPE_FFS_PAD: "pad"}


@dataclasses.dataclass
class ModuleFile:
    data: bytes             # the file, its State as the target volume needs it
    name: uuid.UUID
    source: str             # where it came from, for the tool's report
    state_changed: bool     # the State was set as GenFv sets it


def guid_text(guid: uuid.UUID) -> str:
    """A GUID in the registry form EDK II prints, upper case."""
    return str(guid).upper()


def file_type_name(file_type: int) -> str:
    return f"{file_type:#04x} ({FILE_TYPES.get(file_type, 'unknown')})"


def _refuse_images(path: str, data: bytes) -> None:
    if data[:2] == b"MZ":
        raise toolcli.InputError(f"{path}: a PE32 image, not an FFS file (expected {EXPECTED}); "
                                 f"{PACK_HINT}")
    if data[:2] == b"VZ":
        raise toolcli.InputError(f"{path}: a TE image, not an FFS file (expected {EXPECTED}); "
                                 f"{PACK_HINT}")


def _with_state(path: str, data: bytes, offset: int, polarity: int, where: str):
    """The file at offset checked, with its State made valid for polarity.
    Returns (bytes of the file, FfsFile, whether the State was changed)."""
    try:
        f = pi.parse_ffs(data, offset, polarity, require_valid=False)
    except pi.PiFormatError as e:
        raise toolcli.InputError(f"{path}: {where}: {_ffs_problem(data, offset, e)} "
                                 f"(expected {EXPECTED})")
    raw = bytearray(data[f.offset:f.end])
    for form, from_polarity in (("as stored", polarity), ("as GenFfs writes it", 1 - polarity)):
        bits = pi.stored_state(f.state, from_polarity)
        if (bits & pi.FILE_STATE_VALID == pi.FILE_STATE_VALID and
                not bits & (pi.EFI_FILE_DELETED | pi.EFI_FILE_HEADER_INVALID)):
            # Only the State changes; it is outside both checksums.
            raw[23] = pi.stored_state(bits, polarity)
            return bytes(raw), f, from_polarity != polarity
    raise toolcli.InputError(
        f"{path}: {where}: State {f.state:#04x} marks no valid file for erase polarity 0 or 1 "
        f"(a valid file has 0xF8 where erased flash reads 1, 0x07 as GenFfs writes it)")


def _ffs_problem(data: bytes, offset: int, error: pi.PiFormatError) -> str:
    """A reader's account of why the bytes at offset are no FFS file."""
    if len(data) - offset < pi.FFS_HEADER_SIZE:
        return (f"{len(data) - offset} bytes, too short for an FFS file header "
                f"({pi.FFS_HEADER_SIZE} bytes)")
    size = int.from_bytes(data[offset + 20:offset + 23], "little")
    if data[offset + 19] & pi.FFS_ATTRIB_LARGE_FILE:
        return "an FFS file with the large-file header (over 16 MiB), which is not supported"
    if size < pi.FFS_HEADER_SIZE:
        return f"not an FFS file: the size field at {offset + 20:#x} says {size} bytes"
    if offset + size > len(data):
        return (f"an FFS file cut short: its header gives {size} bytes, only "
                f"{len(data) - offset} are there")
    return f"not a sound FFS file: {error}"


def read(path: str, data: bytes, polarity: int, guid: uuid.UUID | None = None) -> ModuleFile:
    """The module file in data (the contents of path), for a volume of erase
    polarity `polarity`. From a volume, the file named guid (default: the
    module's own GUID) is taken."""
    _refuse_images(path, data)
    what = toolcli.describe(data)
    if what.startswith("text"):
        raise toolcli.InputError(f"{path}: {what}, not an FFS file (expected {EXPECTED})")
    if len(data) >= 0x2C and data[0x28:0x2C] == pi.FV_SIGNATURE:
        return _from_volume(path, data, polarity, guid or MODULE_GUID)
    raw, f, changed = _with_state(path, data, 0, polarity, "at 0x0")
    if f.size != len(data):
        raise toolcli.InputError(
            f"{path}: an FFS file of {f.size} bytes (its header at 0x0 says so) followed by "
            f"{len(data) - f.size} more bytes (expected the file alone, or a firmware volume)")
    if guid is not None and f.name != guid:
        raise toolcli.InputError(f"{path}: the FFS file is {guid_text(f.name)}, not {guid_text(guid)}")
    return ModuleFile(raw, f.name, "an FFS file" + (", State as GenFfs writes it" if changed
                                                    else ""), changed)


def file_in_volume(path: str, data: bytes, guid: uuid.UUID) -> pi.FfsFile:
    """The file named guid in the firmware volume data (the contents of path)."""
    try:
        fv = pi.parse_fv_header(data, 0)
        files = pi.fv_files(data, fv)
    except pi.PiFormatError as e:
        raise toolcli.InputError(f"{path}: a firmware volume that does not read: {e}")
    found = [f for f in files if f.name == guid]
    if not found:
        present = ", ".join(f"{guid_text(f.name)} {file_type_name(f.type)}" for f in files
                            if f.type != pi.FV_FILETYPE_FFS_PAD) or "none but pad files"
        raise toolcli.InputError(f"{path}: a firmware volume with no file {guid_text(guid)} "
                                 f"(files: {present}); --guid names the one to take")
    return found[0]


def _from_volume(path: str, data: bytes, polarity: int, guid: uuid.UUID) -> ModuleFile:
    f = file_in_volume(path, data, guid)
    raw, _, changed = _with_state(path, data, f.offset, polarity,
                                  f"file {guid_text(guid)} at {f.offset:#x}")
    return ModuleFile(raw, guid, f"file {guid_text(guid)} at {f.offset:#x} of a firmware volume",
                      changed)


def parse_guid(text: str) -> uuid.UUID:
    try:
        return uuid.UUID(text)
    except ValueError:
        raise toolcli.InputError(f"--guid '{text}' is not a GUID (expected the registry form, "
                                 f"such as {guid_text(MODULE_GUID)})")
