#!/usr/bin/python3
"""The package's DEC and INF files describe what is really there: every
file they name exists, every module source in the tree is listed, and
their GUIDs are well formed and agree."""
import os
import pathlib
import sys
import tempfile
import unittest

SOURCE_DIR = pathlib.Path(os.environ.get("TARVIK_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
IMAGE_DIR = pathlib.Path(os.environ.get("TARVIK_IMAGE_DIR", SOURCE_DIR / "build" / "image"))
sys.path.insert(0, str(SOURCE_DIR / "Tools" / "ffs"))

import inf  # noqa: E402

PKG = SOURCE_DIR / "TarvikDebugPkg"
# The directories the IA32 image is compiled from (cmake/TarvikImage.cmake),
# relative to the package; their sources and private headers are the module's.
MODULE_SOURCE_DIRS = ("TarvikPeim", "Library/PlatformAccess", "Library/PlatformAccess/Ia32",
                      "Library/PchSupport")
SOURCE_SUFFIXES = (".cpp", ".h")
# Packages that every EDK II firmware tree provides.
EXTERNAL_PACKAGES = {"MdePkg/MdePkg.dec"}
BINARY_TYPES = {"PE32", "PEI_DEPEX", "UI"}


def guid_problems(description: inf.Description, key: str) -> list[str]:
    try:
        inf.guid(description.defines.get(key, ""))
        return []
    except ValueError as e:
        return [f"{description.path}: {key}: {e}"]


def module_inf_problems(inf_path: pathlib.Path, package_dir: pathlib.Path) -> list[str]:
    module = inf.read(str(inf_path))
    problems = guid_problems(module, "FILE_GUID")
    for key, want in (("BASE_NAME", "TarvikPeim"), ("MODULE_TYPE", "PEIM"),
                      ("ENTRY_POINT", "TarvikPeimEntry")):
        if module.defines.get(key) != want:
            problems.append(f"{inf_path.name}: {key} is {module.defines.get(key)!r}")
    listed = set()
    for entry in module.entries("Sources"):
        path = (inf_path.parent / entry.split("|")[0].strip()).resolve()
        listed.add(path)
        if not path.is_file():
            problems.append(f"{inf_path.name}: listed source {entry} does not exist")
    for directory in MODULE_SOURCE_DIRS:
        for path in sorted((package_dir / directory).glob("*")):
            if path.suffix in SOURCE_SUFFIXES and path.resolve() not in listed:
                problems.append(f"{inf_path.name}: {path.relative_to(package_dir)} "
                                f"is not listed")
    for entry in module.entries("Packages"):
        if entry not in EXTERNAL_PACKAGES and not (package_dir.parent / entry).is_file():
            problems.append(f"{inf_path.name}: package {entry} does not exist")
    if module.entries("Depex") != ["TRUE"]:
        problems.append(f"{inf_path.name}: [Depex] is {module.entries('Depex')}")
    return problems


class PackageFiles(unittest.TestCase):
    def test_the_module_inf_matches_the_tree(self):
        self.assertEqual(module_inf_problems(PKG / "TarvikPeim/TarvikPeim.inf", PKG), [])

    def test_the_check_catches_a_missing_file_and_an_unlisted_source(self):
        with tempfile.TemporaryDirectory() as tmp:
            package = pathlib.Path(tmp) / "TarvikDebugPkg"
            for name in ("TarvikPeim/Entry.cpp", "TarvikPeim/Unlisted.cpp",
                         "Library/PchSupport/Pch.cpp", "TarvikDebugPkg.dec"):
                (package / name).parent.mkdir(parents=True, exist_ok=True)
                (package / name).write_text("")
            module = package / "TarvikPeim/TarvikPeim.inf"
            module.write_text(
                "[Defines]\n  BASE_NAME = TarvikPeim\n  FILE_GUID = EE44A5B3-6277-4C1C-8CAD\n"
                "  MODULE_TYPE = PEIM\n  ENTRY_POINT = TarvikPeimEntry\n"
                "[Sources]\n  Entry.cpp\n  Gone.cpp  # removed from the tree\n"
                "  ../Library/PchSupport/Pch.cpp\n"
                "[Packages]\n  TarvikDebugPkg/TarvikDebugPkg.dec\n  OtherPkg/OtherPkg.dec\n"
                "[Depex]\n  TRUE\n")
            problems = module_inf_problems(module, package)
        self.assertEqual(len(problems), 4, problems)
        for expect in ("FILE_GUID", "Gone.cpp does not exist",
                       "TarvikPeim/Unlisted.cpp is not listed", "OtherPkg/OtherPkg.dec"):
            self.assertTrue(any(expect in p for p in problems), (expect, problems))

    def test_the_dec_names_existing_include_directories(self):
        dec = inf.read(str(PKG / "TarvikDebugPkg.dec"))
        self.assertEqual(guid_problems(dec, "PACKAGE_GUID"), [])
        self.assertEqual(dec.defines.get("PACKAGE_NAME"), "TarvikDebugPkg")
        self.assertTrue(dec.entries("Includes"))
        for entry in dec.entries("Includes"):
            self.assertTrue((PKG / entry).is_dir(), entry)

    def test_the_binary_inf_names_the_built_files(self):
        source = inf.read(str(PKG / "TarvikPeim/TarvikPeim.inf"))
        binary_path = IMAGE_DIR / "TarvikPeimBinary.inf"
        self.assertEqual(binary_path.read_bytes(),
                         (PKG / "TarvikPeim/TarvikPeimBinary.inf").read_bytes(),
                         "the build copies the binary INF beside the files it names")
        binary = inf.read(str(binary_path))
        self.assertEqual(guid_problems(binary, "FILE_GUID"), [])
        for key in ("FILE_GUID", "BASE_NAME", "MODULE_TYPE"):
            self.assertEqual(binary.defines.get(key), source.defines.get(key), key)
        dec = inf.read(str(PKG / "TarvikDebugPkg.dec"))
        self.assertNotEqual(inf.guid(dec.defines["PACKAGE_GUID"]),
                            inf.guid(source.defines["FILE_GUID"]))
        entries = binary.sections.get("Binaries.IA32", [])
        self.assertEqual({e.split("|")[0].strip() for e in entries}, BINARY_TYPES)
        for entry in entries:
            with self.subTest(entry):
                self.assertTrue((IMAGE_DIR / entry.split("|")[1].strip()).is_file())
        ui = (IMAGE_DIR / "TarvikPeim.ui").read_bytes()
        self.assertEqual(ui, "TarvikPeim\0".encode("utf-16-le"))
        self.assertEqual((IMAGE_DIR / "TarvikPeim.depex").read_bytes(), bytes([0x06, 0x08]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
