#!/usr/bin/python3
"""Every INF and DEC file of the package keeps the rules of the EDK II INF
and DEC specifications that a firmware build enforces and that the package
relies on: known sections and modifiers, the required defines, file paths
inside the describing file's own directory, library classes declared with
their headers, and binary modules named by the GUID of the built FFS files."""
from __future__ import annotations

import os
import pathlib
import re
import sys
import tempfile
import unittest
import uuid

SOURCE_DIR = pathlib.Path(os.environ.get("TARVIK_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
IMAGE_DIR = pathlib.Path(os.environ.get("TARVIK_IMAGE_DIR", SOURCE_DIR / "build" / "image"))
sys.path.insert(0, str(SOURCE_DIR / "Tools" / "ffs"))

import inf  # noqa: E402

# The EDK II INF and DEC specifications' version every description here is written to: 1.27.
SPEC_VERSION = (1, 27)
ARCHES = {"common", "ia32", "x64", "ebc", "arm", "aarch64", "riscv64", "loongarch64"}
MODULE_TYPES = {"BASE", "SEC", "PEI_CORE", "PEIM", "DXE_CORE", "DXE_DRIVER",
                "DXE_RUNTIME_DRIVER", "DXE_SAL_DRIVER", "DXE_SMM_DRIVER", "SMM_CORE",
                "MM_STANDALONE", "MM_CORE_STANDALONE", "UEFI_DRIVER", "UEFI_APPLICATION",
                "HOST_APPLICATION", "USER_DEFINED"}
BINARY_TYPES = {"ACPI", "ASL", "BIN", "COMPAT16", "DISPOSABLE", "DXE_DEPEX", "FREEFORM", "FV",
                "GUID", "LIB", "PE32", "PEI_DEPEX", "PIC", "RAW", "SMM_DEPEX", "TE", "UI",
                "UNI_UI", "UNI_VER", "VER"}
# Section name -> the modifiers its header may carry after the name, in order.
# "arch" is one of ARCHES; a tuple is a fixed set of words.
ARCH = ("arch",)
INF_SECTIONS = {
    "defines": (), "sources": ARCH, "binaries": ARCH, "buildoptions": ARCH,
    "packages": ARCH, "libraryclasses": ARCH, "guids": ARCH, "protocols": ARCH, "ppis": ARCH,
    "pcd": ARCH, "fixedpcd": ARCH, "patchpcd": ARCH, "featurepcd": ARCH, "pcdex": ARCH,
    "depex": ("arch", MODULE_TYPES), "userextensions": None,
}
PRIVATE = {"Private"}
DEC_SECTIONS = {
    "defines": (), "includes": ("arch", PRIVATE), "libraryclasses": ("arch", PRIVATE),
    "guids": ("arch", PRIVATE), "protocols": ("arch", PRIVATE), "ppis": ("arch", PRIVATE),
    "pcdsfixedatbuild": ARCH, "pcdspatchableinmodule": ARCH, "pcdsfeatureflag": ARCH,
    "pcdsdynamic": ARCH, "pcdsdynamicex": ARCH, "userextensions": None,
}
INF_REQUIRED = ("INF_VERSION", "BASE_NAME", "FILE_GUID", "MODULE_TYPE")
DEC_REQUIRED = ("DEC_SPECIFICATION", "PACKAGE_NAME", "PACKAGE_GUID", "PACKAGE_VERSION")
# Packages that every EDK II firmware tree provides, with the library
# classes of theirs that the package's modules use.
EXTERNAL_PACKAGES = {"MdePkg/MdePkg.dec"}
EXTERNAL_CLASSES = {"MdePkg/MdePkg.dec": {"PeimEntryPoint"}}
VERSION_FORMS = (re.compile(r"^0x([0-9A-Fa-f]{4})([0-9A-Fa-f]{4})$"),
                 re.compile(r"^(\d+)\.(\d+)$"))


def parse_version(text: str) -> tuple[int, int] | None:
    for form, base in zip(VERSION_FORMS, (16, 10)):
        m = form.match(text)
        if m:
            return int(m.group(1), base), int(m.group(2), base)
    return None


def section_problems(description: inf.Description, allowed: dict) -> list[str]:
    problems = []
    for header in description.sections:
        parts = [p.strip().split(".") for p in header.split(",")]
        if len({p[0].lower() for p in parts}) > 1:
            problems.append(f"[{header}]: one header names one section")
        for name, *modifiers in parts:
            rule = allowed.get(name.lower(), False)
            if rule is False:
                problems.append(f"[{header}]: unknown section {name}")
            elif rule is not None:
                if len(modifiers) > len(rule):
                    problems.append(f"[{header}]: {name} takes at most {len(rule)} modifiers")
                for modifier, kind in zip(modifiers, rule):
                    known = modifier.lower() in ARCHES if kind == "arch" else modifier in kind
                    if not known:
                        problems.append(f"[{header}]: {modifier} is not a modifier of {name}")
    return problems


def version_problems(defines: dict, key: str) -> list[str]:
    text = defines[key]
    version = parse_version(text)
    if version is None:
        return [f"{key} {text} is not a version (0xMMMMmmmm or M.m)"]
    if version != SPEC_VERSION:
        return [f"{key} {text} is not {SPEC_VERSION[0]}.{SPEC_VERSION[1]}"]
    return []


def defines_problems(description: inf.Description, required: tuple, guid_key: str,
                     version_key: str, library: bool) -> list[str]:
    if not any(h.lower() == "defines" for h in description.sections):
        return ["no [Defines] section"]
    defines = description.defines
    keys = required + (("LIBRARY_CLASS",) if library else ())
    problems = [f"[Defines] has no {key}" for key in keys if not defines.get(key)]
    if defines.get(guid_key):
        try:
            inf.guid(defines[guid_key])
        except ValueError as e:
            problems.append(f"{guid_key}: {e}")
    if defines.get(version_key):
        problems += version_problems(defines, version_key)
    module_type = defines.get("MODULE_TYPE")
    if module_type and module_type not in MODULE_TYPES:
        problems.append(f"MODULE_TYPE {module_type} is not a module type")
    if defines.get("LIBRARY_CLASS"):
        _, _, types = defines["LIBRARY_CLASS"].partition("|")
        for t in types.split():
            if t not in MODULE_TYPES:
                problems.append(f"LIBRARY_CLASS: {t} is not a module type")
    return problems


def path_problems(base: pathlib.Path, text: str) -> list[str]:
    """A file path in an INF or DEC: relative, without '.' or '..', naming a
    file at or below base (after links are followed)."""
    if not text:
        return ["empty file path"]
    if text.startswith(("/", "\\")) or re.match(r"^[A-Za-z]:", text):
        return [f"{text}: not a relative path"]
    if any(part in (".", "..") for part in re.split(r"[/\\]", text)):
        return [f"{text}: '.' and '..' are not permitted"]
    path = base / text
    if not path.is_file():
        return [f"{text}: no such file below {base.name}/"]
    if not path.resolve().is_relative_to(base.resolve()):
        return [f"{text}: resolves outside {base.name}/"]
    return []


def file_entry_problems(description: inf.Description, base: pathlib.Path) -> list[str]:
    problems = []
    for header, lines in description.sections.items():
        kind = header.split(",")[0].split(".")[0].strip().lower()
        if kind not in ("sources", "binaries"):
            continue
        seen = set()
        for line in lines:
            fields = [f.strip() for f in line.split("|")]
            if kind == "binaries":
                if fields[0] not in BINARY_TYPES:
                    problems.append(f"[{header}] {line}: {fields[0]} is not a binary type")
                path = fields[1] if len(fields) > 1 else ""
            else:
                path = fields[0]
            problems += [f"[{header}] {p}" for p in path_problems(base, path)]
            key = path.replace("\\", "/").casefold()
            if key in seen:
                problems.append(f"[{header}] {path}: listed twice")
            seen.add(key)
    return problems


def is_binary(description: inf.Description) -> bool:
    return bool(description.entries("Binaries")) and not description.entries("Sources")


class Tree:
    """The INF and DEC files of the packages below an EDK II workspace (the
    directory [Packages] entries are relative to). A binary INF is checked
    where the build put it, beside the files it names: in built_dir when
    that is given, else in its own directory."""

    def __init__(self, workspace: pathlib.Path, packages: list[str],
                 built_dir: pathlib.Path | None = None):
        self.workspace = workspace
        self.built_dir = built_dir
        self.read_problems: list[str] = []
        self.decs: dict[str, inf.Description] = {}
        self.infs: list[tuple[pathlib.Path, inf.Description]] = []
        for package in packages:
            for path in sorted((workspace / package).rglob("*.dec")):
                if d := self._read(path):
                    self.decs[path.relative_to(workspace).as_posix()] = d
            for path in sorted((workspace / package).rglob("*.inf")):
                if d := self._read(path):
                    self.infs.append((path, d))

    def _read(self, path: pathlib.Path) -> inf.Description | None:
        try:
            return inf.read(str(path))
        except ValueError as e:
            self.read_problems.append(str(e))
            return None

    def _named(self, path: pathlib.Path, problems: list[str]) -> list[str]:
        name = path.relative_to(self.workspace).as_posix()
        return [f"{name}: {p}" for p in problems]

    def declared_classes(self, package: str) -> dict[str, str]:
        dec = self.decs.get(package)
        if dec is None:
            return dict.fromkeys(EXTERNAL_CLASSES.get(package, ()), "")
        classes = {}
        for line in dec.entries("LibraryClasses"):
            name, _, header = (f.strip() for f in line.partition("|"))
            classes[name] = header
        return classes

    def dec_problems(self, path: str, dec: inf.Description) -> list[str]:
        problems = section_problems(dec, DEC_SECTIONS)
        problems += defines_problems(dec, DEC_REQUIRED, "PACKAGE_GUID", "DEC_SPECIFICATION",
                                     library=False)
        base = (self.workspace / path).parent
        for line in dec.entries("LibraryClasses"):
            name, sep, header = (f.strip() for f in line.partition("|"))
            if not sep:
                problems.append(f"library class {name} names no header")
                continue
            problems += [f"library class {name}: {p}" for p in path_problems(base, header)]
        return problems

    def inf_problems(self, path: pathlib.Path, module: inf.Description) -> list[str]:
        problems = section_problems(module, INF_SECTIONS)
        library = bool(module.defines.get("LIBRARY_CLASS")) or "Library" in path.parts
        problems += defines_problems(module, INF_REQUIRED, "FILE_GUID", "INF_VERSION",
                                     library)
        base = path.parent
        if self.built_dir is not None and is_binary(module):
            built = self.built_dir / path.name
            if not built.is_file() or built.read_bytes() != path.read_bytes():
                problems.append(f"the build puts no copy of it in {self.built_dir}")
                return problems
            base = self.built_dir
        problems += file_entry_problems(module, base)
        packages = module.entries("Packages")
        for package in packages:
            if package not in EXTERNAL_PACKAGES and package not in self.decs:
                problems.append(f"[Packages] {package}: no such package")
        declared = {}
        for package in packages:
            declared.update(self.declared_classes(package))
        used = [line.split("|")[0].strip() for line in module.entries("LibraryClasses")]
        if module.defines.get("LIBRARY_CLASS"):
            used.append(module.defines["LIBRARY_CLASS"].split("|")[0].strip())
        for name in used:
            if name not in declared:
                problems.append(f"library class {name} is declared by no package it lists")
        return problems

    def check(self, ffs_paths: list[pathlib.Path] | None = None) -> list[str]:
        problems = list(self.read_problems)
        for path, dec in self.decs.items():
            problems += self._named(self.workspace / path, self.dec_problems(path, dec))
        for path, module in self.infs:
            problems += self._named(path, self.inf_problems(path, module))
        if ffs_paths is not None:
            problems += ffs_guid_problems(self, ffs_paths)
        return problems


def ffs_name(path: pathlib.Path) -> uuid.UUID:
    return uuid.UUID(bytes_le=path.read_bytes()[:16])


def ffs_guid_problems(tree: Tree, ffs_paths: list[pathlib.Path]) -> list[str]:
    if not ffs_paths:
        return ["no FFS file to compare the binary modules with"]
    problems = []
    for path, module in tree.infs:
        if not is_binary(module):
            continue
        try:
            guid = inf.guid(module.defines.get("FILE_GUID", ""))
        except ValueError:
            continue  # reported with the defines
        for ffs in ffs_paths:
            if ffs_name(ffs) != guid:
                problems.append(f"{path.name}: FILE_GUID {guid} is not {ffs.name}'s "
                                f"{ffs_name(ffs)}")
    return problems


class TheTree(unittest.TestCase):
    def test_every_description_in_the_tree_keeps_the_rules(self):
        tree = Tree(SOURCE_DIR, ["TarvikDebugPkg"], IMAGE_DIR)
        ffs = sorted(IMAGE_DIR.glob("*.ffs"))
        self.assertEqual({f.name for f in ffs}, {"TarvikPeim.ffs", "TarvikPeim-te.ffs"})
        self.assertEqual(tree.check(ffs), [])
        self.assertEqual(len(tree.decs), 1)
        self.assertEqual(sum(is_binary(m) for _, m in tree.infs), 2)
        self.assertEqual(sum(not is_binary(m) for _, m in tree.infs), 3)


# A small workspace that keeps every rule: a package with one library class,
# its library instance, a module that uses it, and a binary module.
FIXTURE = {
    "Pkg/Pkg.dec": """
[Defines]
  DEC_SPECIFICATION = 0x0001001B
  PACKAGE_NAME = Pkg
  PACKAGE_GUID = 11111111-2222-3333-4444-555555555555
  PACKAGE_VERSION = 0.1
[Includes]
  Include
[LibraryClasses]
  FooLib|Include/Library/FooLib.h
""",
    "Pkg/Include/Library/FooLib.h": "",
    "Pkg/Library/Foo/FooLib.inf": """
[Defines]
  INF_VERSION = 1.27
  BASE_NAME = FooLib
  FILE_GUID = 21111111-2222-3333-4444-555555555555
  MODULE_TYPE = PEIM
  LIBRARY_CLASS = FooLib|PEIM
[Sources]
  Foo.cpp
[Sources.IA32]
  Ia32/FooIa32.cpp
[Packages]
  MdePkg/MdePkg.dec
  Pkg/Pkg.dec
""",
    "Pkg/Library/Foo/Foo.cpp": "",
    "Pkg/Library/Foo/Ia32/FooIa32.cpp": "",
    "Pkg/Mod/Mod.inf": """
[Defines]
  INF_VERSION = 0x0001001B
  BASE_NAME = Mod
  FILE_GUID = 31111111-2222-3333-4444-555555555555
  MODULE_TYPE = PEIM
  ENTRY_POINT = ModEntry
[Sources]
  Mod.cpp
  Mod.h
[Packages]
  Pkg/Pkg.dec
[LibraryClasses.IA32, LibraryClasses.X64]
  FooLib
[Depex.IA32.PEIM]
  TRUE
""",
    "Pkg/Mod/Mod.cpp": "",
    "Pkg/Mod/Mod.h": "",
    "Pkg/Shared/Other.cpp": "",
    "Pkg/Bin/Bin.inf": """
[Defines]
  INF_VERSION = 0x0001001B
  BASE_NAME = Mod
  FILE_GUID = 31111111-2222-3333-4444-555555555555
  MODULE_TYPE = PEIM
[Binaries.IA32]
  PE32|Mod.efi|*
  UI|Mod.ui|*
""",
    "Pkg/Bin/Mod.efi": "",
    "Pkg/Bin/Mod.ui": "",
}
FIXTURE_GUID = uuid.UUID("31111111-2222-3333-4444-555555555555")

# (what is broken, file, text replaced, replacement, what the refusal says)
BROKEN = (
    ("unknown section", "Pkg/Mod/Mod.inf", "[Sources]", "[Source]", "unknown section Source"),
    ("unknown section in a DEC", "Pkg/Pkg.dec", "[Includes]", "[Sources]",
     "unknown section Sources"),
    ("unknown architecture", "Pkg/Library/Foo/FooLib.inf", "[Sources.IA32]",
     "[Sources.I386]", "I386 is not a modifier of Sources"),
    ("module type where only Depex takes one", "Pkg/Mod/Mod.inf", "[Packages]",
     "[Packages.IA32.PEIM]", "Packages takes at most 1 modifiers"),
    ("architecture on the DEC's Defines", "Pkg/Pkg.dec", "[Includes]", "[Defines.IA32]",
     "Defines takes at most 0 modifiers"),
    ("two sections in one header", "Pkg/Mod/Mod.inf", "[LibraryClasses.IA32, ",
     "[Ppis.IA32, ", "one header names one section"),
    ("no Defines", "Pkg/Mod/Mod.inf", "[Defines]", "[BuildOptions]", "no [Defines] section"),
    ("no INF_VERSION", "Pkg/Mod/Mod.inf", "INF_VERSION", "# INF_VERSION",
     "[Defines] has no INF_VERSION"),
    ("no BASE_NAME", "Pkg/Mod/Mod.inf", "BASE_NAME", "# BASE_NAME", "has no BASE_NAME"),
    ("no FILE_GUID", "Pkg/Mod/Mod.inf", "FILE_GUID", "# FILE_GUID", "has no FILE_GUID"),
    ("no MODULE_TYPE", "Pkg/Mod/Mod.inf", "MODULE_TYPE", "# MODULE_TYPE",
     "has no MODULE_TYPE"),
    ("library without LIBRARY_CLASS", "Pkg/Library/Foo/FooLib.inf", "LIBRARY_CLASS",
     "# LIBRARY_CLASS", "has no LIBRARY_CLASS"),
    ("no PACKAGE_GUID", "Pkg/Pkg.dec", "PACKAGE_GUID", "# PACKAGE_GUID",
     "has no PACKAGE_GUID"),
    ("FILE_GUID in C form", "Pkg/Mod/Mod.inf", "31111111-2222-3333-4444-555555555555",
     "{0x31111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}}",
     "FILE_GUID: malformed GUID"),
    ("PACKAGE_GUID short of a digit", "Pkg/Pkg.dec", "11111111-", "1111111-",
     "PACKAGE_GUID: malformed GUID"),
    ("unknown module type", "Pkg/Mod/Mod.inf", "= PEIM", "= PEI_MODULE",
     "MODULE_TYPE PEI_MODULE is not a module type"),
    ("unknown module type of a library class", "Pkg/Library/Foo/FooLib.inf", "FooLib|PEIM",
     "FooLib|PEIMS", "LIBRARY_CLASS: PEIMS is not a module type"),
    ("old INF version", "Pkg/Mod/Mod.inf", "0x0001001B", "0x00010005",
     "INF_VERSION 0x00010005 is not 1.27"),
    ("DEC version that is no version", "Pkg/Pkg.dec", "0x0001001B", "0x1001B",
     "DEC_SPECIFICATION 0x1001B is not a version"),
    ("source in the parent directory", "Pkg/Mod/Mod.inf", "  Mod.h",
     "  ../Shared/Other.cpp", "'.' and '..' are not permitted"),
    ("source through the current directory", "Pkg/Mod/Mod.inf", "  Mod.h", "  ./Mod.h",
     "'.' and '..' are not permitted"),
    ("absolute source path", "Pkg/Mod/Mod.inf", "  Mod.h", "  /Pkg/Mod/Mod.h",
     "not a relative path"),
    ("missing source", "Pkg/Library/Foo/FooLib.inf", "Ia32/FooIa32.cpp", "Ia32/Gone.cpp",
     "Ia32/Gone.cpp: no such file"),
    ("source listed twice", "Pkg/Mod/Mod.inf", "  Mod.h", "  Mod.cpp", "Mod.cpp: listed twice"),
    ("binary in the parent directory", "Pkg/Bin/Bin.inf", "PE32|Mod.efi",
     "PE32|../Bin/Mod.efi", "'.' and '..' are not permitted"),
    ("missing binary", "Pkg/Bin/Bin.inf", "UI|Mod.ui", "UI|Mod.name", "no such file"),
    ("unknown binary type", "Pkg/Bin/Bin.inf", "PE32|", "EXE|", "EXE is not a binary type"),
    ("binary listed twice", "Pkg/Bin/Bin.inf", "UI|Mod.ui", "PE32|Mod.efi", "listed twice"),
    ("undeclared library class", "Pkg/Mod/Mod.inf", "  FooLib", "  FooLib\n  BarLib",
     "library class BarLib is declared by no package"),
    ("library class of a package not listed", "Pkg/Library/Foo/FooLib.inf",
     "  Pkg/Pkg.dec", "", "library class FooLib is declared by no package"),
    ("library instance of an undeclared class", "Pkg/Library/Foo/FooLib.inf",
     "= FooLib|PEIM", "= BazLib|PEIM", "library class BazLib is declared by no package"),
    ("class header missing", "Pkg/Pkg.dec", "Library/FooLib.h", "Library/Foo.h",
     "library class FooLib: Include/Library/Foo.h: no such file"),
    ("class header outside the package", "Pkg/Pkg.dec", "Include/Library/FooLib.h",
     "../Pkg/Include/Library/FooLib.h", "'.' and '..' are not permitted"),
    ("class without a header", "Pkg/Pkg.dec", "FooLib|Include/Library/FooLib.h", "FooLib",
     "library class FooLib names no header"),
    ("unknown package", "Pkg/Mod/Mod.inf", "  Pkg/Pkg.dec", "  Pkg/Pkg.dec\n  OtherPkg/O.dec",
     "[Packages] OtherPkg/O.dec: no such package"),
)


def write_fixture(root: pathlib.Path, changes: dict[str, str] | None = None):
    for name, text in {**FIXTURE, **(changes or {})}.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)


def ffs_header(guid: uuid.UUID) -> bytes:
    return guid.bytes_le + bytes(8)


class Refusals(unittest.TestCase):
    def check(self, changes: dict[str, str] | None = None,
              ffs_guid: uuid.UUID = FIXTURE_GUID) -> list[str]:
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            write_fixture(root, changes)
            ffs = root / "Mod.ffs"
            ffs.write_bytes(ffs_header(ffs_guid))
            return Tree(root, ["Pkg"]).check([ffs])

    def test_the_fixture_keeps_every_rule(self):
        self.assertEqual(self.check(), [])

    def test_each_broken_file_is_refused_for_its_rule(self):
        for what, name, old, new, expect in BROKEN:
            with self.subTest(what):
                self.assertIn(old, FIXTURE[name])
                problems = self.check({name: FIXTURE[name].replace(old, new, 1)})
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(expect, problems[0])
                self.assertTrue(problems[0].startswith(name + ":"), problems)

    def test_a_source_linked_from_outside_its_directory_is_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            write_fixture(root)
            (root / "Pkg/Mod/Linked.cpp").symlink_to(root / "Pkg/Shared/Other.cpp")
            module = root / "Pkg/Mod/Mod.inf"
            module.write_text(FIXTURE["Pkg/Mod/Mod.inf"].replace("  Mod.h", "  Linked.cpp"))
            problems = Tree(root, ["Pkg"]).check()
        self.assertEqual(problems, ["Pkg/Mod/Mod.inf: [Sources] Linked.cpp: resolves "
                                    "outside Mod/"])

    def test_a_binary_module_must_carry_the_ffs_files_guid(self):
        other = uuid.UUID("41111111-2222-3333-4444-555555555555")
        problems = self.check(ffs_guid=other)
        self.assertEqual(len(problems), 1, problems)
        self.assertIn(f"Bin.inf: FILE_GUID {FIXTURE_GUID} is not Mod.ffs's {other}",
                      problems[0])
        # Comparing with nothing is no pass.
        with tempfile.TemporaryDirectory() as tmp:
            write_fixture(pathlib.Path(tmp))
            self.assertEqual(Tree(pathlib.Path(tmp), ["Pkg"]).check([]),
                             ["no FFS file to compare the binary modules with"])

    def test_a_binary_module_is_checked_beside_its_built_files(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            write_fixture(root)
            built = root / "out"
            built.mkdir()
            (root / "Pkg/Bin/Mod.efi").rename(built / "Mod.efi")
            (root / "Pkg/Bin/Mod.ui").rename(built / "Mod.ui")
            self.assertIn("no copy of it", " ".join(Tree(root, ["Pkg"], built).check()))
            (built / "Bin.inf").write_text(FIXTURE["Pkg/Bin/Bin.inf"])
            self.assertEqual(Tree(root, ["Pkg"], built).check(), [])
            (built / "Bin.inf").write_text(FIXTURE["Pkg/Bin/Bin.inf"] + "\n# stale\n")
            self.assertIn("no copy of it", " ".join(Tree(root, ["Pkg"], built).check()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
