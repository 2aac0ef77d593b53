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

The image's PE TimeDateStamp is fixed rather than the time of the link, so
that the same sources link to the same bytes (and the same SHA-256):
SOURCE_DATE_EPOCH when it is set, 0 otherwise.

Usage: lld_link.py LLD_LINK ARGS...
"""
import os
import subprocess
import sys

HARMLESS = "/align specified without /driver"


def timestamp() -> int:
    """The image's TimeDateStamp: SOURCE_DATE_EPOCH, or 0."""
    text = os.environ.get("SOURCE_DATE_EPOCH", "").strip()
    if not text:
        return 0
    if not text.isdigit() or int(text) > 0xFFFFFFFF:
        sys.exit(f"lld_link.py: SOURCE_DATE_EPOCH={text!r} is not a time a PE header can hold "
                 "(whole seconds since 1970, at most 4294967295)")
    return int(text)


def main() -> int:
    if len(sys.argv) < 2:
        print("usage: lld_link.py LLD_LINK ARGS...", file=sys.stderr)
        return 2
    command = sys.argv[1:] + [f"/timestamp:{timestamp()}"]
    try:
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, check=False)
    except OSError as e:
        print(f"lld_link.py: error: {command[0]}: cannot be run ({e.strerror})", file=sys.stderr)
        return 2
    for line in result.stdout.splitlines():
        if HARMLESS not in line:
            print(line, file=sys.stderr)
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
