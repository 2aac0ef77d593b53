#!/usr/bin/python3
"""The image and the files packed from it are the same bytes every time the
same sources are built: the PE TimeDateStamp is 0, or SOURCE_DATE_EPOCH when
that is set, never the time of the link.

The test runs the build's own commands for the image and its package (as
Ninja lists them for the tarvik_package target) again into fresh output
folders, twice, at least a second apart, and compares every file with the
other run and with the build tree's own.

Environment: TARVIK_BUILD_DIR, TARVIK_IMAGE_DIR, TARVIK_NINJA. Exit 77 (CTest:
skipped) when the build tree was not made by Ninja.
"""
from __future__ import annotations

import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "pysupport"))
from checks import skip  # noqa: E402

BUILD_DIR = pathlib.Path(os.environ.get("TARVIK_BUILD_DIR", "build")).resolve()
IMAGE_DIR = pathlib.Path(os.environ.get("TARVIK_IMAGE_DIR", BUILD_DIR / "image")).resolve()
NINJA = os.environ.get("TARVIK_NINJA", "ninja")
PACKED = ("TarvikPeim.efi", "TarvikPeim.te", "TarvikPeim.ffs", "TarvikPeim-te.ffs",
          "TarvikPeim.depex", "TarvikPeim.ui", "TarvikPeimBinary.inf", "TarvikPeimTeBinary.inf")
SOME_EPOCH = 1767225600  # 2026-01-01 00:00:00 UTC


def image_commands() -> list[str]:
    """The build's commands for the image and its package, writing nowhere
    but the image folder (the depfile bookkeeping that CMake adds is left out)."""
    listed = subprocess.run([NINJA, "-C", str(BUILD_DIR), "-t", "commands", "tarvik_package"],
                            capture_output=True, text=True, check=True).stdout.splitlines()
    return [" && ".join(part for part in line.split(" && ")
                        if "cmake_transform_depfile" not in part) for line in listed]


def build_into(out: pathlib.Path, epoch: int | None = None) -> dict[str, bytes]:
    """Builds into out with SOURCE_DATE_EPOCH as given, or as the build had it."""
    env = dict(os.environ)
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = str(epoch)
    out.mkdir(parents=True)
    for command in image_commands():
        subprocess.run(command.replace(str(IMAGE_DIR), str(out)), shell=True, check=True,
                       env=env, stdout=subprocess.DEVNULL)
    files = {name: (out / name).read_bytes() for name in PACKED}
    # The map names the folder it was linked in; nothing else in it may differ.
    files["TarvikPeim.map"] = (out / "TarvikPeim.map").read_bytes().replace(
        str(out).encode(), b"IMAGE_DIR")
    return files


def timestamp(image: bytes) -> int:
    pe_offset, = struct.unpack_from("<I", image, 0x3C)
    return struct.unpack_from("<I", image, pe_offset + 8)[0]


class ReproducibleImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="reproducible-image-"))
        cls.first = build_into(cls.work / "first")
        # A link a second later would get another stamp if it took the clock.
        time.sleep(1.1)
        cls.second = build_into(cls.work / "second")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_two_builds_of_the_same_sources_are_byte_identical(self):
        for name in self.first:
            with self.subTest(name):
                self.assertEqual(self.first[name], self.second[name], f"{name} differs")

    def test_the_build_trees_own_files_are_the_same_bytes(self):
        for name in PACKED:
            with self.subTest(name):
                self.assertEqual((IMAGE_DIR / name).read_bytes(), self.first[name],
                                 f"{IMAGE_DIR / name} differs from a fresh build")

    def test_the_stamp_is_0_or_source_date_epoch(self):
        undated = build_into(self.work / "undated", 0)
        self.assertEqual(timestamp(undated["TarvikPeim.efi"]), 0)
        dated = build_into(self.work / "dated", SOME_EPOCH)
        image = dated["TarvikPeim.efi"]
        self.assertEqual(timestamp(image), SOME_EPOCH)
        # The stamp is all that changes.
        pe_offset, = struct.unpack_from("<I", image, 0x3C)
        stamp = slice(pe_offset + 8, pe_offset + 12)
        restamped = bytearray(image)
        restamped[stamp] = bytes(4)
        self.assertEqual(bytes(restamped), undated["TarvikPeim.efi"])
        self.assertEqual(dated["TarvikPeim.te"], undated["TarvikPeim.te"],
                         "a TE header has no stamp")

    def test_a_source_date_epoch_no_pe_header_can_hold_fails_the_link(self):
        out = self.work / "bad-epoch"
        shutil.copytree(self.work / "first", out)
        link = next(c for c in image_commands() if "lld_link.py" in c)
        for bad in ("yesterday", "-1", str(1 << 32)):
            with self.subTest(bad):
                run = subprocess.run(link.replace(str(IMAGE_DIR), str(out)), shell=True,
                                     env=dict(os.environ, SOURCE_DATE_EPOCH=bad),
                                     capture_output=True, text=True)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(f"SOURCE_DATE_EPOCH='{bad}'", run.stderr)

if __name__ == "__main__":
    if not (BUILD_DIR / "build.ninja").is_file():
        skip("the reproducible image test",
             f"{BUILD_DIR} was not made by Ninja; this test replays Ninja's commands")
    unittest.main(verbosity=2)
