"""What every firmware tool here does the same way on its command line.

Bad input (a missing or unfit file, an option out of range, an output path
that cannot be written) ends the tool with exit status 2 and one line that
names the path or option, says what it holds and what was expected; a step
that failed (QEMU stopped, no shell came) ends it with status 1. No tool
shows a traceback. Numbers are read as tarvik-sim reads them: decimal, or hex
after 0x or 0X; a leading zero is still decimal (010 is ten).
"""
from __future__ import annotations

import argparse
import os
import re
import stat
import sys

BAD_INPUT = 2
FAILED = 1

NUMBERS = "Numbers are decimal, or hex after 0x (010 is ten)."


class InputError(Exception):
    """Bad input: the tool exits 2 with this message."""


class StepFailed(Exception):
    """A step that was tried and did not work: the tool exits 1."""


class Formatter(argparse.RawDescriptionHelpFormatter):
    """Keeps the description's own lines and paragraphs."""


class ArgumentParser(argparse.ArgumentParser):
    """argparse with the whole module description as help, never cut off,
    and usage errors in the tools' one-line form (exit status 2)."""

    def __init__(self, doc: str, **kwargs):
        super().__init__(description=doc.strip(), formatter_class=Formatter, **kwargs)

    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(BAD_INPUT, f"{self.prog}: error: {message}\n")


_DECIMAL = re.compile(r"[0-9]+")
_HEX = re.compile(r"0[xX][0-9a-fA-F]+")


def number(text: str, what: str, low: int = 0, high: int | None = None,
           hex_range: bool = False) -> int:
    """text as tarvik-sim reads a number, in [low, high]; InputError otherwise.
    hex_range shows the range in hex, as for addresses."""
    if high is None:
        span = f"at least {low}"
    elif hex_range:
        span = f"{low:#x} to {high:#x}"
    else:
        span = f"{low} to {high}"
    if _HEX.fullmatch(text):
        value = int(text[2:], 16)
    elif _DECIMAL.fullmatch(text):
        value = int(text, 10)
    else:
        raise InputError(f"'{text}' is not a number (decimal, or hex after 0x; {what}: {span})")
    if value < low or (high is not None and value > high):
        raise InputError(f"'{text}' is out of range for {what} ({span})")
    return value


def number_type(what: str, low: int = 0, high: int | None = None, hex_range: bool = False):
    """An argparse type that reads one number as tarvik-sim does."""
    def parse(text):
        try:
            return number(text, what, low, high, hex_range)
        except InputError as e:
            raise argparse.ArgumentTypeError(str(e))
    parse.__name__ = what  # argparse names the type in its own messages
    return parse


def read_input(path: str, what: str, limit: int = 64 << 20) -> bytes:
    """The whole of a regular file given as `what`; InputError naming the path
    and what it is when it is missing, not a file, empty or too large."""
    try:
        info = os.stat(path)
    except FileNotFoundError:
        raise InputError(f"{path}: no such file (expected {what})")
    except OSError as e:
        raise InputError(f"{path}: cannot be read ({e.strerror}; expected {what})")
    if stat.S_ISDIR(info.st_mode):
        raise InputError(f"{path}: is a directory (expected {what})")
    if not stat.S_ISREG(info.st_mode):
        raise InputError(f"{path}: not a regular file (expected {what})")
    if info.st_size == 0:
        raise InputError(f"{path}: an empty file (expected {what})")
    if info.st_size > limit:
        raise InputError(f"{path}: {info.st_size} bytes, more than any {what} "
                         f"({limit >> 20} MiB at most)")
    try:
        with open(path, "rb") as fh:
            return fh.read()
    except OSError as e:
        raise InputError(f"{path}: cannot be read ({e.strerror}; expected {what})")


def check_output(path: str, what: str) -> None:
    """InputError unless path can take a new file: not a directory or other
    non-file, in an existing directory this process may write in."""
    if path == "":
        raise InputError(f"an empty path given for {what}")
    try:
        info = os.stat(path)
    except FileNotFoundError:
        info = None
    except OSError as e:
        raise InputError(f"{path}: cannot be written ({e.strerror}; {what})")
    if info is not None and stat.S_ISDIR(info.st_mode):
        raise InputError(f"{path}: is a directory (expected a file path for {what})")
    if info is not None and not stat.S_ISREG(info.st_mode):
        raise InputError(f"{path}: not a regular file (expected a file path for {what})")
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise InputError(f"{path}: its directory {parent} does not exist ({what})")
    if not os.access(parent, os.W_OK | os.X_OK):
        raise InputError(f"{path}: its directory {parent} is not writable ({what})")


def describe(data: bytes) -> str:
    """What a file given to a firmware tool holds, read off its first bytes."""
    if not data:
        return "an empty file"
    if data[:2] == b"MZ":
        return "a PE32 image (MZ header)"
    if data[:2] == b"VZ":
        return "a TE image (VZ header)"
    if len(data) >= 0x2C and data[0x28:0x2C] == b"_FVH":
        return "a firmware volume (_FVH at 0x28)"
    if len(data) >= 24 and not (sum(data[:17]) + sum(data[18:23])) & 0xFF:
        # The header checksum of an FFS file holds (State and the data
        # checksum count as 0).
        return f"an FFS file (type {data[18]:#04x})"
    head = data[:256]
    if all(32 <= b < 127 or b in b"\t\r\n" for b in head):
        first = head.split(b"\n", 1)[0][:40].decode("ascii")
        return f"text ('{first}')"
    return f"binary data starting {data[:8].hex(' ')}"


def run(main, prog: str) -> int:
    """Runs main() and turns its refusals into the tools' exit statuses."""
    try:
        return main()
    except InputError as e:
        print(f"{prog}: error: {e}", file=sys.stderr)
        return BAD_INPUT
    except StepFailed as e:
        print(f"{prog}: {e}", file=sys.stderr)
        return FAILED
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of stdout went away (| head): nothing more to say.
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
        return FAILED
