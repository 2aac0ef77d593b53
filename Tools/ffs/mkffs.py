#!/usr/bin/python3
"""Packs the module image for firmware integrators.

From the module's INF (BASE_NAME, FILE_GUID, MODULE_TYPE PEIM, [Depex]) and
its PE32 image it writes, into the output directory:

  NAME.depex    the PEI dependency expression (TRUE, END)
  NAME.ui       the user-interface name: UTF-16LE, NUL-terminated
  NAME.te       the TE form of the image, for execution in place
  NAME.ffs      a PEIM file: dependency, [raw filler], PE32, user interface
  NAME-te.ffs   the same with a TE section in place of the PE32

Both files have a real data checksum and the State of a valid file on a
volume with erase polarity 1 (0xF8), the polarity of flash. Their image
sections are laid out so that the image runs in place: see pi.module_file.

Bad input (a missing or unfit INF or image, no output folder) exits 2 with
one line that names the file, what it holds and what was expected.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import imagefile  # noqa: E402
import inf  # noqa: E402
import pi  # noqa: E402
import te  # noqa: E402
import toolcli  # noqa: E402

ERASE_POLARITY = 1


def depex_from_inf(module: inf.Description) -> bytes:
    expression = " ".join(module.entries("Depex")).split()
    if expression != ["TRUE"]:
        raise toolcli.InputError(f"{module.path}: only a [Depex] of TRUE is supported, "
                                 f"not {' '.join(expression) or 'none'}")
    return pi.DEPEX_ALWAYS


def build(inf_path: str, efi_path: str):
    try:
        module = inf.read(inf_path)
    except UnicodeDecodeError:
        raise toolcli.InputError(f"{inf_path}: not text (expected the module's INF)")
    except ValueError as e:
        raise toolcli.InputError(f"{e} (expected the module's INF)")
    for key in ("BASE_NAME", "FILE_GUID", "MODULE_TYPE"):
        if key not in module.defines:
            raise toolcli.InputError(f"{inf_path}: no {key} in [Defines] (expected the "
                                     f"module's INF)")
    if module.defines.get("MODULE_TYPE") != "PEIM":
        raise toolcli.InputError(f"{inf_path}: MODULE_TYPE is "
                                 f"{module.defines['MODULE_TYPE']}, not PEIM")
    name = module.defines["BASE_NAME"]
    try:
        file_guid = inf.guid(module.defines["FILE_GUID"])
    except ValueError as e:
        raise toolcli.InputError(f"{inf_path}: FILE_GUID: {e}")
    depex = depex_from_inf(module)
    data = toolcli.read_input(efi_path, "the module's PE32 image")
    try:
        pe_data = te.xip_layout(data)
        pe = te.parse_pe(pe_data)
        te_image = te.make_te(pe_data)
    except (pi.PiFormatError, IndexError) as e:
        raise toolcli.InputError(f"{efi_path}: {toolcli.describe(data)}: {e} (expected the "
                                 f"module's PE32 image, such as build/image/TarvikPeim.efi)")

    pe32_file = pi.module_file(file_guid, pi.FV_FILETYPE_PEIM, depex, pi.SECTION_PE32,
                               pe_data, pe.section_alignment, 0, name, ERASE_POLARITY)
    # The TE header sits StrippedSize - 40 bytes after where the image base
    # would be, so it must lie that far past an aligned address.
    te_file = pi.module_file(file_guid, pi.FV_FILETYPE_PEIM, depex, pi.SECTION_TE,
                             te_image.data, te_image.section_alignment, te_image.phase,
                             name, ERASE_POLARITY)
    return name, {
        f"{name}.depex": depex,
        f"{name}.ui": pi.ui_string(name),
        f"{name}.te": te_image.data,
        f"{name}.ffs": pe32_file.data,
        f"{name}-te.ffs": te_file.data,
    }


def main(argv):
    parser = toolcli.ArgumentParser(__doc__, prog="mkffs.py")
    parser.add_argument("--inf", required=True,
                        help="the module's INF, such as TarvikDebugPkg/TarvikPeim/TarvikPeim.inf; "
                             "required")
    parser.add_argument("--efi", required=True,
                        help="the module's PE32 image, such as build/image/TarvikPeim.efi; "
                             "required")
    parser.add_argument("--out-dir", required=True,
                        help="an existing folder to write the five files into; required")
    args = parser.parse_args(argv[1:])
    return toolcli.run(lambda: _pack(args), "mkffs")


def _pack(args):
    if not os.path.isdir(args.out_dir):
        raise toolcli.InputError(f"{args.out_dir}: not a folder (expected an existing folder "
                                 f"for --out-dir)")
    toolcli.read_input(args.inf, "the module's INF")
    _, outputs = build(args.inf, args.efi)
    for filename in outputs:
        toolcli.check_output(os.path.join(args.out_dir, filename), f"the packed {filename}")
    for filename, data in outputs.items():
        try:
            imagefile.write_atomically(os.path.join(args.out_dir, filename), data, ".mkffs.")
        except OSError as e:
            raise toolcli.InputError(f"{os.path.join(args.out_dir, filename)}: cannot be "
                                     f"written ({e.strerror})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
