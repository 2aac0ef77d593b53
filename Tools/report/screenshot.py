#!/usr/bin/env python3
"""Takes the README's picture of an HTML report: tarvik-sim writes the page,
headless chromium draws it with the network off. Beside the picture,
OUT.page.sha256 names the page it was drawn from (its SHA-256 and the
arguments), so that a test can tell when the page has changed since:
a screenshot is not pixel-reproducible, the page is.

  screenshot.py TARVIK_SIM OUT.png [tarvik-sim arguments...]
"""
import hashlib
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import headless  # noqa: E402


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    sim, out, args = sys.argv[1], sys.argv[2], sys.argv[3:] or ["boot", "--s3", "--request", "--cmos", "valid"]
    chromium = headless.find_chromium()
    if chromium is None:
        print("screenshot: no chromium (apt-get install chromium, or set TARVIK_CHROMIUM)",
              file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        page = Path(tmp) / "report.html"
        with open(page, "wb") as f:
            status = subprocess.run([sim] + args + ["--format", "html"], stdout=f).returncode
        if status not in (0, 1):
            return status
        headless.Browser(chromium).screenshot(page, out, width=1280, height=1120)
        digest = hashlib.sha256(page.read_bytes()).hexdigest()
    Path(str(Path(out).with_suffix("")) + ".page.sha256").write_text(
        digest + "  " + " ".join(args + ["--format", "html"]) + "\n")
    print(f"wrote {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
