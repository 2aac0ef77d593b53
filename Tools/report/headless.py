"""Debian's chromium, headless, on a local file with the network off.

Used by the browser tests of tarvik-sim's HTML reports and to take the
README's screenshot. The browser is TARVIK_CHROMIUM when set, else the first
of chromium / chromium-browser on PATH.
"""
import os
import shutil
import subprocess
import tempfile
import zlib
import struct
from pathlib import Path

FLAGS = [
    "--headless",
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--hide-scrollbars",
    # Nothing leaves the machine even where no network namespace can be had:
    # every name fails to resolve and every request goes to a closed port.
    "--host-resolver-rules=MAP * ~NOTFOUND",
    "--proxy-server=127.0.0.1:9",
]


def find_chromium():
    chosen = os.environ.get("TARVIK_CHROMIUM")
    if chosen:
        return chosen if shutil.which(chosen) else None
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


def _offline_prefix():
    """unshare --net puts the browser in a network namespace of its own,
    which has nothing but a loopback that is down."""
    unshare = shutil.which("unshare")
    if unshare is None:
        return []
    args = [unshare, "--net"] if os.geteuid() == 0 else [unshare, "--net", "--map-root-user"]
    try:
        ok = subprocess.run(args + ["true"], capture_output=True, timeout=20).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        ok = False
    return args if ok else []


class Browser:
    def __init__(self, binary):
        self.binary = binary
        self.prefix = _offline_prefix()

    @property
    def offline_by_namespace(self):
        return bool(self.prefix)

    def _run(self, page, extra, timeout=120):
        with tempfile.TemporaryDirectory(prefix="tarvik-chromium-") as profile:
            cmd = self.prefix + [self.binary] + FLAGS + [f"--user-data-dir={profile}"]
            if os.geteuid() == 0:
                cmd.append("--no-sandbox")
            cmd += extra + [Path(page).resolve().as_uri()]
            done = subprocess.run(cmd, capture_output=True, timeout=timeout)
        if done.returncode != 0:
            raise RuntimeError(f"chromium failed ({done.returncode}): "
                               + done.stderr.decode(errors="replace")[-2000:])
        return done

    def dump_dom(self, page, width=None, height=900):
        """The DOM as the page's script left it, in a window `width` wide
        when given."""
        size = [f"--window-size={width},{height}"] if width else []
        return self._run(page, ["--dump-dom", "--virtual-time-budget=10000"] + size).stdout.decode()

    def screenshot(self, page, png, width=1400, height=1000):
        self._run(page, [f"--screenshot={Path(png).resolve()}", f"--window-size={width},{height}",
                         "--virtual-time-budget=10000"])
        return png


def png_pixels(path):
    """(width, height, rows of RGB(A) tuples) of an 8-bit RGB or RGBA PNG."""
    data = Path(path).read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG")
    pos, idat, width = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour not in (2, 6):
                raise ValueError(f"{path}: PNG colour type {colour}, depth {depth}")
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = prev[i]
            corner = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + pred) & 0xFF
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, channels)])
        prev = line
    return width, height, rows
