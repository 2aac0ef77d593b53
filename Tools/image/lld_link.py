#!/usr/bin/env python3
"""Runs lld-link and passes its output on, less one line.

The image's sections are aligned to 32 bytes (/align:32, equal to
/filealign) so that it runs in place from flash without padding. lld-link
warns "/align specified without /driver; image may not run" for every
/align that is not a Windows kernel driver's: the loader it has in mind
maps sections at page granularity. The PEI core and the simulator's loader
run the image at its file layout, where any section alignment that equals
the file alignment is valid, so the warning says nothing about this image.
Every other line, and lld-link's exit status, pass through unchanged.

Usage: lld_link.py LLD_LINK ARGS...
"""
import subprocess
import sys

HARMLESS = "/align specified without /driver"


def main() -> int:
    result = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, check=False)
    for line in result.stdout.splitlines():
        if HARMLESS not in line:
            print(line, file=sys.stderr)
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
