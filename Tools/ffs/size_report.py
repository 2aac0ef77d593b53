#!/usr/bin/python3
"""Prints the sizes of what integrators take, against the FFS goal.

  size_report.py IMAGE_DIR

IMAGE_DIR is the folder the build packs the module into (build/image): it
must hold TarvikPeim.efi, TarvikPeim.te, TarvikPeim.ffs and
TarvikPeim-te.ffs. Each FFS file is held against the goal of one 4 KiB flash
block. A missing folder or file exits 2 and names it.
"""
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import toolcli  # noqa: E402

FFS_GOAL = 4096   # bytes: an FFS file that fits one 4 KiB flash block
FILES = (("TarvikPeim.efi", None), ("TarvikPeim.te", None),
         ("TarvikPeim.ffs", FFS_GOAL), ("TarvikPeim-te.ffs", FFS_GOAL))


def main(argv=None):
    ap = toolcli.ArgumentParser(__doc__, prog="size_report.py")
    ap.add_argument("image_dir", metavar="IMAGE_DIR",
                    help="the folder holding the packed module, such as build/image")
    args = ap.parse_args(argv)
    return toolcli.run(lambda: _report(args.image_dir), "size_report")


def _report(image_dir):
    if not os.path.isdir(image_dir):
        what = "no such folder" if not os.path.exists(image_dir) else "not a folder"
        raise toolcli.InputError(f"{image_dir}: {what} "
                                 f"(expected the folder the build packs the module into, "
                                 f"such as build/image)")
    sizes = []
    for name, goal in FILES:
        path = os.path.join(image_dir, name)
        try:
            info = os.stat(path)
        except OSError:
            raise toolcli.InputError(f"{path}: no such file (expected the packed module's "
                                     f"{name}; `cmake --build build --target tarvik_package` "
                                     f"makes it)")
        if not stat.S_ISREG(info.st_mode):
            raise toolcli.InputError(f"{path}: not a regular file (expected the packed "
                                     f"module's {name})")
        sizes.append((name, goal, info.st_size))
    print("delivery files:")
    for name, goal, size in sizes:
        verdict = ""
        if goal is not None:
            verdict = f"  (goal <= {goal}: {'met' if size <= goal else 'over by ' + str(size - goal)})"
        print(f"  {name:<18} {size:6d} bytes{verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
