#!/usr/bin/python3
"""Prints the sizes of what integrators take, against the FFS goal."""
import os
import sys

FFS_GOAL = 4096   # bytes: an FFS file that fits one 4 KiB flash block


def main(argv):
    if len(argv) != 2:
        print("usage: size_report.py IMAGE_DIR", file=sys.stderr)
        return 2
    image_dir = argv[1]
    print("delivery files:")
    for name, goal in (("TarvikPeim.efi", None), ("TarvikPeim.te", None),
                       ("TarvikPeim.ffs", FFS_GOAL), ("TarvikPeim-te.ffs", FFS_GOAL)):
        size = os.path.getsize(os.path.join(image_dir, name))
        verdict = ""
        if goal is not None:
            verdict = f"  (goal <= {goal}: {'met' if size <= goal else 'over by ' + str(size - goal)})"
        print(f"  {name:<18} {size:6d} bytes{verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
