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
# relative to the package, by the INF whose sources they are. Host/ forwards
# the primitives to the simulated board and is no part of the image.
SOURCE_INFS = {
    "TarvikPeim/TarvikPeim.inf": ("TarvikPeim",),
    "Library/PlatformAccess/PlatformAccessLib.inf": ("Library/PlatformAccess",
                                                     "Library/PlatformAccess/Ia32"),
    "Library/PchSupport/PchSupportLib.inf": ("Library/PchSupport",),
}
SOURCE_SUFFIXES = (".cpp", ".h")
BINARY_INFS = {"TarvikPeimBinary.inf": "PE32", "TarvikPeimTeBinary.inf": "TE"}


def guid_problems(description: inf.Description, key: str) -> list[str]:
    try:
        inf.guid(description.defines.get(key, ""))
        return []
    except ValueError as e:
        return [f"{description.path}: {key}: {e}"]


def unlisted_sources(inf_path: pathlib.Path, package_dir: pathlib.Path,
                     directories: tuple[str, ...]) -> list[str]:
    """Sources and private headers in the directories that the INF does not list."""
    module = inf.read(str(inf_path))
    listed = {(inf_path.parent / e.split("|")[0].strip()).resolve()
              for e in module.entries("Sources")}
    problems = []
    for directory in directories:
        for path in sorted((package_dir / directory).glob("*")):
            if path.suffix in SOURCE_SUFFIXES and path.resolve() not in listed:
                problems.append(f"{inf_path.name}: {path.relative_to(package_dir)} "
                                f"is not listed")
    return problems


class PackageFiles(unittest.TestCase):
    def test_every_image_source_is_listed_by_its_inf(self):
        for name, directories in SOURCE_INFS.items():
            with self.subTest(name):
                self.assertEqual(unlisted_sources(PKG / name, PKG, directories), [])

    def test_the_check_catches_an_unlisted_source(self):
        with tempfile.TemporaryDirectory() as tmp:
            package = pathlib.Path(tmp) / "TarvikDebugPkg"
            for name in ("Library/Pch/Pch.cpp", "Library/Pch/Ia32/Unlisted.cpp",
                         "Library/Pch/Host/HostOnly.cpp"):
                (package / name).parent.mkdir(parents=True, exist_ok=True)
                (package / name).write_text("")
            library = package / "Library/Pch/PchLib.inf"
            library.write_text("[Sources]\n  Pch.cpp\n")
            self.assertEqual(unlisted_sources(library, package,
                                              ("Library/Pch", "Library/Pch/Ia32")),
                             ["PchLib.inf: Library/Pch/Ia32/Unlisted.cpp is not listed"])

    def test_the_module_inf_names_the_module_and_its_libraries(self):
        module = inf.read(str(PKG / "TarvikPeim/TarvikPeim.inf"))
        for key, want in (("BASE_NAME", "TarvikPeim"), ("MODULE_TYPE", "PEIM"),
                          ("ENTRY_POINT", "TarvikPeimEntry")):
            self.assertEqual(module.defines.get(key), want, key)
        self.assertEqual(module.entries("Depex"), ["TRUE"])
        # EDK II links a PEIM's _ModuleEntryPoint from the entry-point library,
        # which calls ENTRY_POINT.
        self.assertEqual(sorted(module.entries("LibraryClasses")),
                         ["PchSupportLib", "PeimEntryPoint", "PlatformAccessLib"])
        for name in SOURCE_INFS:
            if name.startswith("Library/"):
                with self.subTest(name):
                    library = inf.read(str(PKG / name))
                    self.assertEqual(library.defines.get("LIBRARY_CLASS"),
                                     f"{library.defines.get('BASE_NAME')}|PEIM")
                    self.assertEqual(library.defines.get("MODULE_TYPE"), "PEIM")

    def test_the_dec_names_existing_include_directories(self):
        dec = inf.read(str(PKG / "TarvikDebugPkg.dec"))
        self.assertEqual(guid_problems(dec, "PACKAGE_GUID"), [])
        self.assertEqual(dec.defines.get("PACKAGE_NAME"), "TarvikDebugPkg")
        self.assertTrue(dec.entries("Includes"))
        for entry in dec.entries("Includes"):
            self.assertTrue((PKG / entry).is_dir(), entry)

    def test_the_binary_infs_name_the_built_files(self):
        source = inf.read(str(PKG / "TarvikPeim/TarvikPeim.inf"))
        dec = inf.read(str(PKG / "TarvikDebugPkg.dec"))
        self.assertNotEqual(inf.guid(dec.defines["PACKAGE_GUID"]),
                            inf.guid(source.defines["FILE_GUID"]))
        for name, image_type in BINARY_INFS.items():
            with self.subTest(name):
                binary_path = IMAGE_DIR / name
                self.assertEqual(binary_path.read_bytes(),
                                 (PKG / "TarvikPeim" / name).read_bytes(),
                                 "the build copies the binary INF beside the files it names")
                binary = inf.read(str(binary_path))
                self.assertEqual(guid_problems(binary, "FILE_GUID"), [])
                for key in ("FILE_GUID", "BASE_NAME", "MODULE_TYPE"):
                    self.assertEqual(binary.defines.get(key), source.defines.get(key), key)
                entries = binary.sections.get("Binaries.IA32", [])
                self.assertEqual({e.split("|")[0].strip() for e in entries},
                                 {image_type, "PEI_DEPEX", "UI"})
                for entry in entries:
                    self.assertTrue((IMAGE_DIR / entry.split("|")[1].strip()).is_file(), entry)
        ui = (IMAGE_DIR / "TarvikPeim.ui").read_bytes()
        self.assertEqual(ui, "TarvikPeim\0".encode("utf-16-le"))
        self.assertEqual((IMAGE_DIR / "TarvikPeim.depex").read_bytes(), bytes([0x06, 0x08]))
        self.assertEqual((IMAGE_DIR / "TarvikPeim.te").read_bytes()[:2], b"VZ")

if __name__ == "__main__":
    unittest.main(verbosity=2)
