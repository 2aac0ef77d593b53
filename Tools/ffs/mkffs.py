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
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import imagefile  # noqa: E402
import inf  # noqa: E402
import pi  # noqa: E402
import te  # noqa: E402

ERASE_POLARITY = 1


def depex_from_inf(module: inf.Description) -> bytes:
    expression = " ".join(module.entries("Depex")).split()
    if expression != ["TRUE"]:
        raise SystemExit(f"{module.path}: only a [Depex] of TRUE is supported, "
                         f"not {' '.join(expression) or 'none'}")
    return pi.DEPEX_ALWAYS


def build(inf_path: str, efi_path: str):
    module = inf.read(inf_path)
    if module.defines.get("MODULE_TYPE") != "PEIM":
        raise SystemExit(f"{inf_path}: MODULE_TYPE is not PEIM")
    name = module.defines["BASE_NAME"]
    file_guid = inf.guid(module.defines["FILE_GUID"])
    depex = depex_from_inf(module)
    with open(efi_path, "rb") as f:
        pe_data = te.xip_layout(f.read())
    pe = te.parse_pe(pe_data)
    te_image = te.make_te(pe_data)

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
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--inf", required=True, help="the module's INF")
    parser.add_argument("--efi", required=True, help="the module's PE32 image")
    parser.add_argument("--out-dir", required=True)
    args = parser.parse_args(argv[1:])
    _, outputs = build(args.inf, args.efi)
    for filename, data in outputs.items():
        imagefile.write_atomically(os.path.join(args.out_dir, filename), data, ".mkffs.")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
