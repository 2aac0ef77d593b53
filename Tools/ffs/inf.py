"""Reads EDK II package (DEC) and module (INF) description files: enough
to find their defines and the entries of each section."""
from __future__ import annotations

import dataclasses
import re
import uuid

GUID_FORM = re.compile(r"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-"
                       r"[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$")


@dataclasses.dataclass
class Description:
    path: str
    defines: dict[str, str]
    # Section name as written, e.g. "Sources" or "Binaries.IA32", mapped to
    # its entry lines with comments removed.
    sections: dict[str, list[str]]

    def entries(self, name: str) -> list[str]:
        """Entries of every section whose name is name or name.<arch>."""
        out = []
        for section, lines in self.sections.items():
            for part in section.split(","):
                part = part.strip()
                if part.lower() == name.lower() or part.lower().startswith(name.lower() + "."):
                    out += lines
                    break
        return out


def read(path: str) -> Description:
    defines: dict[str, str] = {}
    sections: dict[str, list[str]] = {}
    current = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("["):
                if not line.endswith("]"):
                    raise ValueError(f"{path}:{number}: unterminated section name")
                current = line[1:-1].strip()
                sections.setdefault(current, [])
            elif current is None:
                raise ValueError(f"{path}:{number}: entry outside any section")
            elif current.lower() == "defines":
                key, sep, value = line.partition("=")
                if not sep:
                    raise ValueError(f"{path}:{number}: define without '='")
                defines[key.strip()] = value.strip()
            else:
                sections[current].append(line)
    return Description(path, defines, sections)


def guid(text: str) -> uuid.UUID:
    """A registry-format GUID, as INF and DEC files write them."""
    if not GUID_FORM.match(text):
        raise ValueError(f"malformed GUID {text!r}")
    return uuid.UUID(text)
