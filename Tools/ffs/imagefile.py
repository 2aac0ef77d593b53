"""Reading the image files the firmware tools take, and writing their results.

A tool's output is written next to its final path and renamed over it, so a
reader (or a build that stops half way) never sees a part-written image, and
a tool that fails leaves the old file, or none, in place.
"""

import os
import tempfile


def read(path: str) -> bytes:
    """The whole file; OSError when it cannot be read."""
    with open(path, "rb") as fh:
        return fh.read()


def write_atomically(path: str, data: bytes, prefix: str) -> None:
    """Writes data to path through a temporary file named prefix... beside it,
    readable by everyone (mode 0644). On an error the temporary file is
    removed and the OSError raised; path is untouched."""
    fd, temporary = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(path)), prefix=prefix)
    try:
        with os.fdopen(fd, "wb") as fh:
            fh.write(data)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
