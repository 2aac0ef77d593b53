#!/usr/bin/env python3
"""tarvik-sim's HTML reports in a real browser.

Each report is loaded from a file by headless chromium with the network off,
and the DOM its script left behind is held against tarvik-sim's JSON output
for the same boot: the lanes, every access drawn once (status poll runs as
one bar with their count), the changed CMOS cells, breaches and the first
divergence from a capture marked where they belong. A screenshot must show
a drawn page, not a blank one.

Exit 77 (CTest: skipped) when no chromium is found.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
from html.parser import HTMLParser
from pathlib import Path

SOURCE = Path(os.environ.get("TARVIK_SOURCE_DIR", Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE / "Tools" / "report"))
import headless  # noqa: E402

SIM = os.environ.get("TARVIK_SIM", str(SOURCE / "build" / "tarvik-sim"))
FIXTURES = os.environ.get("TARVIK_REPORT_FIXTURES", str(SOURCE / "build" / "report_fixtures"))
LPC_WAVE = os.environ.get("TARVIK_LPC_WAVE", str(SOURCE / "build" / "lpc-wave"))

LANES = ["LPC bridge", "DMI / private config", "PM block", "CMOS", "delay port", "EC",
         "board controller", "GPIO", "CPU flags", "PEI calls"]
# The lane each device's accesses must land in; configuration cycles and
# private configuration space split by what they address.
DEVICE_LANES = {
    "rtc": {"CMOS"}, "delay": {"delay port"}, "pm": {"PM block"}, "ec": {"EC"},
    "board-ctl": {"board controller"}, "cpu": {"CPU flags"}, "pei": {"PEI calls"},
    "pci": {"LPC bridge", "PM block"}, "pci-cf8": {"LPC bridge", "PM block"},
    "pcr": {"DMI / private config", "GPIO"},
    "lpc": {"other"}, "lpc-mem": {"other"}, "unclaimed": {"other"},
}
FOLD_POLLS = 4
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
        "track", "wbr"}

BROWSER = None


class Dom(HTMLParser):
    """Every element with its attributes, the boot section and timeline it
    sits in, and its text."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.elements, self.stack = [], []
        self.feed(text)

    def _context(self, key):
        for e in reversed(self.stack):
            if key in e["ctx"]:
                return e["ctx"][key]
        return None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        classes = set((a.get("class") or "").split())
        e = {"tag": tag, "attrs": a, "classes": classes, "text": "", "ctx": {}}
        if tag == "section" and "boot" in classes:
            e["ctx"]["boot"] = int(a["data-boot"])
        if "timeline" in classes:
            e["ctx"]["timeline"] = a.get("data-kind")
        for c in ("cmos-before", "cmos-after"):
            if c in classes:
                e["ctx"]["cmos"] = c
        if tag == "g" and "cycle" in classes:
            e["ctx"]["wave_cycle"] = a.get("data-line")
        e["boot"] = e["ctx"].get("boot", self._context("boot"))
        e["timeline"] = e["ctx"].get("timeline", self._context("timeline"))
        e["cmos"] = e["ctx"].get("cmos", self._context("cmos"))
        e["wave_cycle"] = e["ctx"].get("wave_cycle", self._context("wave_cycle"))
        self.elements.append(e)
        if tag not in VOID:
            self.stack.append(e)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID:
            self.stack.pop()

    def handle_endtag(self, tag):
        while self.stack:
            if self.stack.pop()["tag"] == tag:
                break

    def handle_data(self, data):
        if self.stack:
            self.stack[-1]["text"] += data

    def find(self, tag=None, cls=None, boot=None, timeline=None, cmos=None):
        return [e for e in self.elements
                if (tag is None or e["tag"] == tag) and (cls is None or cls in e["classes"])
                and (boot is None or e["boot"] == boot)
                and (timeline is None or e["timeline"] == timeline)
                and (cmos is None or e["cmos"] == cmos)]


def run_sim(args, out):
    with open(out, "wb") as f:
        status = subprocess.run([SIM] + args, stdout=f, stderr=subprocess.PIPE).returncode
    if status not in (0, 1):
        raise RuntimeError(f"tarvik-sim {' '.join(args)} exited {status}")
    return status


def read_jsonl(path):
    """Per boot: its accesses and its summary; plus expect and result objects."""
    boots, expects, result = {}, {}, None
    current = None
    for line in Path(path).read_text().splitlines():
        obj = json.loads(line)
        if obj["type"] == "boot":
            current = boots.setdefault(obj["boot"], {"accesses": [], "summary": None})
        elif obj["type"] == "access":
            current["accesses"].append(obj)
        elif obj["type"] == "summary":
            current["summary"] = obj
        elif obj["type"] == "expect":
            expects[obj["boot"]] = obj
        elif obj["type"] == "result":
            result = obj
    return boots, expects, result


def poll_runs(accesses):
    """Runs of at least FOLD_POLLS EC status reads, with the delay writes
    before and between them, as (first seq, last seq, reads)."""
    runs, i, done = [], 0, 0
    is_poll = lambda a: a["device"] == "ec" and a["reg"] == "EC status"  # noqa: E731
    while i < len(accesses):
        if not is_poll(accesses[i]):
            i += 1
            continue
        j, reads, last = i, 0, i
        first = i
        while first > done and accesses[first - 1]["device"] == "delay":
            first -= 1
        while j < len(accesses) and (is_poll(accesses[j]) or accesses[j]["device"] == "delay"):
            if is_poll(accesses[j]):
                reads, last = reads + 1, j
            j += 1
        if reads >= FOLD_POLLS:
            runs.append((accesses[first]["seq"], accesses[last]["seq"], reads))
        i = done = last + 1
    return runs


POST_CODE = {"type": "access", "space": "io", "dir": "write", "width": 8, "address": "0x0080",
             "value": "0x42"}
LPC_VIEW_PORTS = {0xED, 0x25C, 0x25D, 0x25E, 0x25F}


def in_lpc_view(access):
    address = int(access["address"], 16)
    if access["space"] == "io":
        return address in LPC_VIEW_PORTS
    return 0xFEFF0000 <= address <= 0xFEFFFFFF


def bus_lines(capture):
    """{capture line: access} for the bus cycles of a JSON Lines capture."""
    out = {}
    for n, text in enumerate(Path(capture).read_text().splitlines(), 1):
        obj = json.loads(text)
        if obj.get("type", "access") == "access" and obj["space"] in ("io", "mem"):
            out[n] = obj
    return out


class CheckPage:
    """A capture made by tarvik-sim itself, perhaps edited, checked as a page
    and as JSON."""

    def __init__(self, tmp, name, boot_args, check_args, edit=None):
        self.capture = Path(tmp) / f"{name}.jsonl"
        run_sim(boot_args + ["--format", "json"], self.capture)
        lines = self.capture.read_text().splitlines()
        self.notes = edit(lines) if edit else {}
        self.capture.write_text("\n".join(lines) + "\n")
        self.html = Path(tmp) / f"{name}-check.html"
        self.json = Path(tmp) / f"{name}-check.jsonl"
        run_sim(["check"] + check_args + [str(self.capture), "--format", "html"], self.html)
        run_sim(["check"] + check_args + [str(self.capture), "--format", "json"], self.json)
        self.result = json.loads(self.json.read_text().splitlines()[0])
        self.dom = Dom(BROWSER.dump_dom(self.html))
        self.lines = bus_lines(self.capture)


class RecordingCheckPage:
    """An S3 resume drawn as a logic analyzer's session file, its resume
    notice command one nibble off, checked as a page and as JSON."""

    def __init__(self, tmp):
        boot = Path(tmp) / "recorded-boot.jsonl"
        run_sim(["boot", "--s3", "--request", "--cmos", "valid", "--format", "json"], boot)
        cycles = Path(tmp) / "recorded-cycles.txt"
        wave = [LPC_WAVE, "--samplerate", "200M"]
        subprocess.run(wave + ["--boot", str(boot), "-o", str(Path(tmp) / "recorded.sr"),
                               "--truth", str(cycles)], check=True, capture_output=True)
        # The list the writer drew, each line without the sample it started at.
        lines = [re.sub(r" start_sample=\d+", "", l) for l in cycles.read_text().splitlines()]
        at = next(n for n, l in enumerate(lines) if l.startswith("io write 0x025D 0xB2"))
        lines[at] = lines[at].replace("0xB2", "0xB3", 1)
        self.line = at + 1  # the decoded cycles are numbered from 1
        altered = Path(tmp) / "recorded-altered.txt"
        altered.write_text("\n".join(lines) + "\n")
        self.capture = Path(tmp) / "recorded-altered.sr"
        subprocess.run(wave + ["--cycles", str(altered), "-o", str(self.capture)], check=True,
                       capture_output=True)
        self.html = Path(tmp) / "recorded-check.html"
        self.json = Path(tmp) / "recorded-check.jsonl"
        run_sim(["check", str(self.capture), "--format", "html"], self.html)
        run_sim(["check", str(self.capture), "--format", "json"], self.json)
        self.result = json.loads(self.json.read_text().splitlines()[0])
        self.dom = Dom(BROWSER.dump_dom(self.html))


def add_post_codes(lines):
    """Another program's POST code writes at two places in the boot."""
    for at in (40, 6):
        lines.insert(at, json.dumps(POST_CODE))
    return {"post_codes": [7, 42]}


def alter_cmos_write(lines):
    """One byte of the defaults written wrong: the first write of CMOS 0xE8."""
    for n, text in enumerate(lines, 1):
        obj = json.loads(text)
        if obj.get("reg") == "CMOS[0xE8]" and obj["dir"] == "write":
            obj["value"] = "0x%02X" % (int(obj["value"], 16) ^ 0x01)
            lines[n - 1] = json.dumps(obj)
            return {"altered": n}
    raise AssertionError("no write of CMOS 0xE8 in the boot")


# Run after the page's own script: the box of every label in each timeline's
# drawing, for the whole boot and zoomed in around the start of each phase
# and onto the first accesses, left in body[data-boxes].
LABEL_BOXES = """
<script>
(function () {
  const data = JSON.parse(document.getElementById("tarvik-data").textContent);
  const views = [];
  const take = (zoom) => {
    document.querySelectorAll(".timeline").forEach((tl, i) => {
      const svg = tl.querySelector("svg.tl-plot");
      const labels = [...svg.querySelectorAll("text")].map((t) => {
        const b = t.getBBox();
        return { cls: t.getAttribute("class"), text: t.textContent, x: b.x, y: b.y, w: b.width, h: b.height };
      });
      views.push({ timeline: i, kind: tl.dataset.kind, zoom, width: Number(svg.getAttribute("width")), labels });
    });
  };
  const zoom = (from, to) => {
    document.querySelectorAll(".timeline").forEach((tl) => {
      tl.querySelector(".z-from").value = from;
      tl.querySelector(".z-to").value = to;
      tl.querySelector(".z-go").click();
    });
  };
  take("whole");
  const ranges = [[1, 40]];
  for (const boot of data.boots)
    for (const p of boot.phases) ranges.push([Math.max(1, p.first - 3), p.first + 3]);
  for (const [from, to] of ranges) { zoom(from, to); take(from + "-" + to); }
  document.body.dataset.boxes = JSON.stringify(views);
})();
</script>
"""


def label_boxes(page, tmp, width):
    """The label boxes of `page` drawn in a window `width` wide."""
    probe = Path(tmp) / f"{Path(page).stem}-boxes.html"
    probe.write_text(Path(page).read_text().replace("</body>", LABEL_BOXES + "</body>"))
    body = [e for e in Dom(BROWSER.dump_dom(probe, width=width)).elements if e["tag"] == "body"][0]
    return json.loads(body["attrs"]["data-boxes"])


class Report:
    """One page: rendered once, held against the JSON of the same run."""

    def __init__(self, tmp, name, args=None, page=None, jsonl=None):
        self.html = Path(page) if page else Path(tmp) / f"{name}.html"
        self.jsonl = Path(jsonl) if jsonl else Path(tmp) / f"{name}.jsonl"
        if args is not None:
            run_sim(args + ["--format", "html"], self.html)
            trace = [] if "--trace" in args else ["--trace", "full"]
            run_sim(args + ["--format", "json"] + trace, self.jsonl)
        self.dom = Dom(BROWSER.dump_dom(self.html))
        self.boots, self.expects, self.result = read_jsonl(self.jsonl)


class HtmlReportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tarvik-html-")
        tmp = cls.tmp.name
        subprocess.run([FIXTURES, tmp], check=True)
        scenario = Path(tmp) / "failing.toml"
        scenario.write_text(
            'description = "a boot that meets its expectations, then one that does not"\n'
            '[board]\ncmos = "valid"\n'
            '[[boot]]\nname = "normal boot"\n[boot.expect]\ncmos = { 0xF8 = 0xA5 }\n'
            '[[boot]]\nname = "S3 resume, wrong guess"\ns3 = true\nrequest = true\n'
            '[boot.expect]\ncmos = { 0xF1 = 0x01 }\nsmi_en = 0x00000003\n')
        cls.reports = {
            "normal": Report(tmp, "normal", ["boot", "--cmos", "valid"]),
            "s3": Report(tmp, "s3", ["boot", "--s3", "--request"]),
            "s3-valid": Report(tmp, "s3-valid", ["boot", "--s3", "--request", "--cmos", "valid"]),
            "no-callback": Report(tmp, "no-callback", ["boot", "--notify-fails", "--cmos", "valid"]),
            "stuck": Report(tmp, "stuck", ["boot", "--s3", "--request", "--ec", "stuck"]),
            "abandoned": Report(tmp, "abandoned", ["boot", "--s3", "--ec", "slow:50000"]),
            "failing": Report(tmp, "failing", ["run", str(scenario)]),
            "breach": Report(tmp, "breach", page=Path(tmp) / "breach.html",
                             jsonl=Path(tmp) / "breach.jsonl"),
        }
        # A board where nothing answers at the module's devices; the tests of
        # drawn registers above assume a board that has them.
        cls.q35 = Report(tmp, "q35", ["boot", "--board", "qemu-q35"])
        cls.checks = {
            "match": CheckPage(tmp, "match", ["boot", "--cmos", "valid"], ["--cmos", "valid"],
                               add_post_codes),
            "altered": CheckPage(tmp, "altered", ["boot"], [], alter_cmos_write),
            "stuck": CheckPage(tmp, "stuck-ec", ["boot", "--ec", "stuck", "--cmos", "valid"],
                               ["--view", "lpc", "--cmos", "valid"]),
        }
        cls.recording = RecordingCheckPage(tmp)
        cls.check_page = Path(tmp) / "check.html"
        cls.check_dom = Dom(BROWSER.dump_dom(cls.check_page))
        cls.check_expected = json.loads((Path(tmp) / "check.json").read_text())

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def each_boot(self):
        return [(name, r, boot, j) for name, r in self.reports.items() for boot, j in r.boots.items()]

    def test_script_ran_and_page_is_self_contained(self):
        for name, r in self.reports.items():
            with self.subTest(report=name):
                body = r.dom.find("body")[0]
                self.assertEqual(body["attrs"].get("data-ready"), "1")
                raw = r.html.read_text()
                self.assertLess(len(raw.encode()), 1 << 20)
                self.assertNotRegex(raw, r"(src|href)\s*=\s*[\"']?\s*(https?:|//)")
                self.assertNotRegex(raw, r"<link\b|@import|url\(\s*[\"']?https?:")
                self.assertEqual(len(r.dom.find("section", "boot")), len(r.boots))
        print(f"\nstuck-EC boot: {self.reports['stuck'].boots[1]['summary']['accesses']} accesses, "
              f"{self.reports['stuck'].html.stat().st_size} bytes of HTML, drawn in "
              f"{self.reports['stuck'].dom.find('body')[0]['attrs'].get('data-render-ms')} ms",
              file=sys.stderr)

    def test_every_lane_is_drawn(self):
        for name, r, boot, j in self.each_boot():
            with self.subTest(report=name, boot=boot):
                names = [e["attrs"]["data-lane"]
                         for e in r.dom.find("text", "lane-name", boot=boot, timeline="module")]
                expected = LANES + (["other"] if any(
                    a["device"] in ("lpc", "lpc-mem", "unclaimed") for a in j["accesses"]) else [])
                self.assertEqual(names, expected)

    def test_every_access_is_drawn_once_in_its_lane(self):
        for name, r, boot, j in self.each_boot():
            with self.subTest(report=name, boot=boot):
                by_seq = {a["seq"]: a for a in j["accesses"]}
                marks = r.dom.find("rect", "acc", boot=boot, timeline="module")
                bars = r.dom.find("rect", "polls", boot=boot, timeline="module")
                covered = []
                for m in marks:
                    seq = int(m["attrs"]["data-seq"])
                    a = by_seq[seq]
                    covered.append(seq)
                    self.assertIn(m["attrs"]["data-lane"], DEVICE_LANES[a["device"]], a)
                    self.assertEqual(m["attrs"]["data-dir"], a["dir"][0], a)
                    self.assertEqual("dropped" in m["classes"], a["dropped"], a)
                runs = []
                for b in bars:
                    first, last = int(b["attrs"]["data-seq"]), int(b["attrs"]["data-last"])
                    covered.extend(range(first, last + 1))
                    runs.append((first, last, int(b["attrs"]["data-count"])))
                self.assertEqual(sorted(covered), list(range(1, len(j["accesses"]) + 1)))
                self.assertEqual(sorted(runs), poll_runs(j["accesses"]))
        stuck = self.reports["stuck"]
        self.assertEqual(len(stuck.dom.find("rect", "polls")), 2)  # both waits gave up
        self.assertEqual(len(self.reports["s3"].dom.find("rect", "polls")), 0)

    def test_phases_are_marked_in_boot_order(self):
        for name, r, boot, j in self.each_boot():
            with self.subTest(report=name, boot=boot):
                phases = [e["attrs"]["data-phase"]
                          for e in r.dom.find("rect", "phase", boot=boot, timeline="module")]
                self.assertEqual(phases[:3], ["board setup", "CMOS defaults", "registration"])
                self.assertEqual(phases[3:], [f"callback {i + 1}" for i in
                                              range(len(j["summary"]["statuses"]["callbacks"]))])

    def test_changed_cmos_cells_are_the_summarys(self):
        for name, r, boot, j in self.each_boot():
            with self.subTest(report=name, boot=boot):
                expected = [c["cell"] for c in j["summary"]["cmos"]["changed"]]
                for grid in ("cmos-before", "cmos-after"):
                    cells = r.dom.find("rect", "cell", boot=boot, cmos=grid)
                    self.assertEqual(len(cells), 32)
                    self.assertEqual([c["attrs"]["data-cell"] for c in cells if "changed" in c["classes"]],
                                     expected)
                fields = [e["attrs"]["data-field"] for e in r.dom.elements
                          if e["boot"] == boot and e["cmos"] == "cmos-after" and "data-field" in e["attrs"]]
                self.assertEqual(fields, [f["name"] for f in j["summary"]["cmos"]["fields"]])
        self.assertTrue(self.reports["s3"].boots[1]["summary"]["cmos"]["changed"])

    def test_breaches_are_marked_on_the_access_that_caused_them(self):
        for name, r, boot, j in self.each_boot():
            with self.subTest(report=name, boot=boot):
                breaches = j["summary"]["breaches"]
                listed = [int(e["attrs"]["data-seq"]) for e in r.dom.find("li", "breach-item", boot=boot)]
                self.assertEqual(listed, [b["seq"] for b in breaches])
                marked = {int(m["attrs"]["data-seq"])
                          for m in r.dom.find("rect", "breach", boot=boot, timeline="module")}
                self.assertEqual(marked, {b["seq"] for b in breaches})
                flags = {int(m["attrs"]["data-seq"]) for m in r.dom.find("path", "breach-flag", boot=boot)}
                self.assertEqual(flags, marked)
        kinds = [b["kind"] for b in self.reports["breach"].boots[1]["summary"]["breaches"]]
        self.assertIn("ec-ibf-overrun", kinds)

    def test_board_events_are_listed_and_shown_under_their_trace_line(self):
        for name, r, boot, j in self.each_boot():
            with self.subTest(report=name, boot=boot):
                events = j["summary"]["board_events"]
                listed = [int(e["attrs"]["data-seq"]) for e in r.dom.find("li", "board-event", boot=boot)]
                self.assertEqual(listed, [e["seq"] for e in events])
                under = [e["text"].strip() for e in r.dom.find("span", "board-event", boot=boot)]
                self.assertEqual(under, ["-- " + e["detail"] for e in events])
        events = self.reports["abandoned"].boots[1]["summary"]["board_events"]
        self.assertEqual([e["detail"] for e in events],
                         ["EC command 0xB2 abandoned after 0 of 1 data bytes"])

    def test_ec_card_tells_a_dropped_command_from_an_unfinished_one(self):
        # A slow EC: the module gives up on the notice, whose command byte the
        # EC then drops for the RAM write's, and gives up on that one too.
        cases = [("stuck", ["S3 resume notice, unfinished"]),
                 ("abandoned", ["S3 resume notice, abandoned", "EC RAM write, unfinished"])]
        for name, expected in cases:
            with self.subTest(report=name):
                names = [e["text"] for e in self.reports[name].dom.find("div", "ec-name", boot=1)]
                self.assertEqual(names, expected)

    def test_expectations_show_pass_and_fail(self):
        r = self.reports["failing"]
        self.assertEqual(r.dom.find("div", "banner")[0]["attrs"]["data-ok"], "false")
        for boot, expect in r.expects.items():
            rows = r.dom.find("tr", "expect-row", boot=boot)
            self.assertEqual([row["attrs"]["data-ok"] for row in rows],
                             ["true" if c["ok"] else "false" for c in expect["checks"]])
        self.assertEqual(sum(len(r.dom.find("tr", "fail", boot=b)) for b in r.expects),
                         r.result["failed"])
        self.assertGreater(r.result["failed"], 0)

    def test_decode_map_shows_windows_and_mirrors(self):
        for name, r, boot, j in self.each_boot():
            with self.subTest(report=name, boot=boot):
                rows = r.dom.find("div", "decode-row", boot=boot)
                self.assertEqual([e["attrs"]["data-window"] for e in rows],
                                 [f"I/O window {i}" for i in range(4)] + ["memory window"])
                lpc = j["summary"]["lpc"]
                windows = lpc["io_windows"] + [lpc["memory_window"]]
                mirrors = [e["attrs"]["data-matches"] for e in r.dom.find("span", "mirror", boot=boot)]
                self.assertEqual(mirrors, ["true" if w["value"] == w["dmi_mirror"] else "false"
                                           for w in windows])
        # The module's window: the after strip decodes exactly 0x240-0x25F.
        after = [e for e in self.reports["s3"].dom.find("rect", "dec") if "after" in e["classes"]]
        self.assertIn(("576", "607"), [(e["attrs"]["data-first"], e["attrs"]["data-last"])
                                       for e in after])

    def test_divergence_and_skipped_capture_accesses_are_marked(self):
        dom, expected = self.check_dom, self.check_expected
        module = dom.find("line", "divergence", timeline="module")
        capture = dom.find("line", "divergence", timeline="capture")
        self.assertEqual([int(e["attrs"]["data-seq"]) for e in module], [expected["seq"]])
        self.assertEqual([int(e["attrs"]["data-seq"]) for e in capture], [expected["capture"]])
        marks = dom.find("rect", "acc", timeline="capture")
        self.assertEqual(len(marks), expected["captured"])
        self.assertEqual([int(m["attrs"]["data-seq"]) for m in marks if "skipped" in m["classes"]],
                         expected["skipped"])
        note = [e for e in dom.elements if e["attrs"].get("id", "").startswith("divergence-")]
        self.assertIn(f"module access {expected['seq']}", note[0]["text"])


    def test_check_pages_give_the_verdict_at_the_top(self):
        match, altered = self.checks["match"], self.checks["altered"]
        for name, c in self.checks.items():
            with self.subTest(check=name):
                banner = [e for e in c.dom.elements if e["attrs"].get("id") == "check-result"]
                self.assertEqual(len(banner), 1)
                self.assertEqual(banner[0]["attrs"]["data-match"],
                                 "true" if c.result["match"] else "false")
                self.assertEqual(banner[0]["text"].strip(), c.result["headline"])
                if c.result["match"]:
                    self.assertTrue(c.result["headline"].startswith("capture matches "))
                    self.assertTrue(c.result["headline"].endswith(
                        f": {c.result['module_accesses']} accesses "
                        f"of the module, {c.result['skipped']} others skipped"))
                    inputs = [e["text"] for e in c.dom.find("li", "input")]
                    self.assertEqual(len(inputs), len(c.result["matching_inputs"]))
                    for (key, values), text in zip(c.result["matching_inputs"].items(), inputs):
                        self.assertTrue(text.startswith(key + ": "), text)
                        for v in values:
                            self.assertIn(v, text)
        self.assertTrue(match.result["match"])
        self.assertEqual(match.result["skipped"], len(match.notes["post_codes"]))
        banner = [e for e in altered.dom.elements if e["attrs"].get("id") == "check-result"][0]
        self.assertTrue(banner["text"].startswith(
            f"capture diverges at line {altered.notes['altered']}:"), banner["text"])

    def test_check_divergence_is_marked_at_the_altered_line(self):
        c = self.checks["altered"]
        d = c.result["divergence"]
        self.assertEqual(d["captured"]["line"], c.notes["altered"])
        capture = c.dom.find("line", "divergence", timeline="capture")
        module = c.dom.find("line", "divergence", timeline="module")
        self.assertEqual([int(e["attrs"]["data-seq"]) for e in capture], [c.notes["altered"]])
        self.assertEqual([int(e["attrs"]["data-seq"]) for e in module], [d["module"]["seq"]])
        # The altered access is a mark of its own on both sides, in the CMOS lane.
        for timeline, seq in (("capture", c.notes["altered"]), ("module", d["module"]["seq"])):
            marks = [m for m in c.dom.find("rect", "acc", timeline=timeline)
                     if int(m["attrs"]["data-seq"]) == seq]
            self.assertEqual([(m["attrs"]["data-lane"], m["attrs"]["data-dir"]) for m in marks],
                             [("CMOS", "w")], timeline)
        note = [e for e in c.dom.elements if e["attrs"].get("id", "").startswith("divergence-")]
        self.assertIn(f"capture line {c.notes['altered']}", note[0]["text"])
        self.assertIn(d["explanation"], note[0]["text"])
        self.assertEqual(self.checks["match"].dom.find("line", "divergence"), [])

    def test_check_capture_lines_are_drawn_once_and_skipped_ones_greyed(self):
        expected_skipped = {
            "match": set(self.checks["match"].notes["post_codes"]),
            "altered": set(),
            # An analyzer on the LPC bus: the rest of the capture is outside its view.
            "stuck": {n for n, a in self.checks["stuck"].lines.items() if not in_lpc_view(a)},
        }
        for name, c in self.checks.items():
            with self.subTest(check=name):
                marks = c.dom.find("rect", "acc", timeline="capture")
                bars = c.dom.find("rect", "polls", timeline="capture")
                bands = c.dom.find("rect", "skipped-run", timeline="capture")
                covered = [int(m["attrs"]["data-seq"]) for m in marks]
                for b in bars:
                    covered.extend(range(int(b["attrs"]["data-seq"]),
                                         int(b["attrs"]["data-last"]) + 1))
                skipped = {int(m["attrs"]["data-seq"]) for m in marks if "skipped" in m["classes"]}
                # A run of skipped accesses is one band that counts them.
                for b in bands:
                    lines = [n for n in range(int(b["attrs"]["data-seq"]), int(b["attrs"]["data-last"]) + 1)
                             if n in c.lines]
                    self.assertEqual(int(b["attrs"]["data-count"]), len(lines))
                    covered.extend(lines)
                    skipped.update(lines)
                self.assertEqual(sorted(covered), sorted(c.lines))
                self.assertEqual(skipped, expected_skipped[name])
                self.assertEqual(len(skipped), c.result["skipped"])
        stuck = self.checks["stuck"]
        self.assertEqual([int(b["attrs"]["data-count"])
                          for b in stuck.dom.find("rect", "polls", timeline="capture")], [50000])
        self.assertTrue(stuck.dom.find("rect", "skipped-run", timeline="capture"))
        self.assertLess(stuck.html.stat().st_size, 1 << 20)

    def test_ec_guard_and_request_follow_the_json(self):
        for name, r, boot, j in self.each_boot():
            with self.subTest(report=name, boot=boot):
                decoded = j["summary"]["decoded"]
                guard = r.dom.find("span", "guard", boot=boot)
                self.assertEqual([g["attrs"]["data-guarded"] for g in guard],
                                 [json.dumps(j["summary"]["ec"]["ram_write_guarded"])] if decoded["ec"] else [])
                if decoded["ec"] and j["summary"]["ec"]["ram_write_guarded"] is None:
                    self.assertEqual(guard[0]["text"], "no RAM write")
                    self.assertNotIn("bad", guard[0]["classes"])
                request = r.dom.find("div", "request", boot=boot)
                self.assertEqual([e["attrs"]["data-request"] for e in request],
                                 [j["summary"]["cmos"]["request"]] if decoded["cmos"] else [])
                counts = r.dom.find("p", "boot-what", boot=boot)[0]
                self.assertEqual((int(counts["attrs"]["data-accesses"]), int(counts["attrs"]["data-events"])),
                                 (sum(a["address"] is not None for a in j["accesses"]),
                                  sum(a["address"] is None for a in j["accesses"])))
                self.assertIn(f"{j['summary']['accesses']} bus accesses, {j['summary']['events']} events",
                              counts["text"])
        self.assertIsNone(self.reports["no-callback"].boots[1]["summary"]["ec"]["ram_write_guarded"])
        # A blank CMOS: the defaults restore clears the request before the
        # callback reads it. Valid settings: the callback consumes it.
        for name, fate, word in (("s3", "erased", "erased"), ("s3-valid", "consumed", "consumed"),
                                 ("normal", "none", None)):
            r = self.reports[name]
            self.assertEqual(r.boots[1]["summary"]["cmos"]["request"], fate)
            self.assertEqual([e["text"] for e in r.dom.find("b", "fate")], [word] if word else [])
        services = [s["service"] for s in self.reports["s3"].boots[1]["summary"]["statuses"]["services"]]
        self.assertNotIn("GetBootMode", services)

    def test_registers_nothing_decodes_are_not_shown_as_the_boards(self):
        # On qemu-q35 nothing answers at the module's CMOS bank, EC, board
        # controller, LPC bridge or PM block: the page must not show the
        # simulated board's registers there as if the board held them.
        q35 = self.q35.boots[1]["summary"]["decoded"]
        self.assertFalse(any(q35.values()), q35)
        for name, r, boot, j in self.each_boot() + [("q35", self.q35, 1, self.q35.boots[1])]:
            with self.subTest(report=name, boot=boot):
                decoded = j["summary"]["decoded"]
                shown = {
                    "cmos": bool(r.dom.find("svg", "cmos-grid", boot=boot)),
                    "lpc_bridge": bool(r.dom.find("div", "decode-row", boot=boot)),
                    "ec": bool(r.dom.find("span", "guard", boot=boot)),
                    "pm": not r.dom.find("span", "undecoded", boot=boot),
                    "board_controller": any(e["text"] == "LDN 0x0F reg" for e in r.dom.find("th", boot=boot)),
                }
                for key, present in shown.items():
                    want = decoded[key] or (key == "lpc_bridge" and decoded["dmi"])
                    self.assertEqual(present, want, key)
                what = r.dom.find("p", "boot-what", boot=boot)[0]["text"]
                self.assertEqual("PCH " + j["summary"]["board"]["pch_device_id"] in what, decoded["lpc_bridge"])
                self.assertEqual(len(r.dom.find("p", "undecoded", boot=boot)),
                                 sum(not decoded[k] for k in ("cmos", "ec", "board_controller"))
                                 + (not decoded["lpc_bridge"] and not decoded["dmi"]))

    def test_check_pages_judge_the_boot_by_the_comparison(self):
        for name, c in self.checks.items():
            with self.subTest(check=name):
                chips = [e for e in c.dom.elements if "chip" in e["classes"] and e["tag"] == "span"]
                verdict = [e for e in chips if "verdict" in e["classes"]]
                self.assertEqual([e["text"] for e in verdict],
                                 ["capture matches" if c.result["match"] else "capture diverges"])
                if not c.result["match"]:
                    self.assertNotIn("clean", [e["text"].strip() for e in chips])
                scope = c.dom.find("p", "board-scope")
                self.assertEqual(len(scope), 1)
                d = c.result["divergence"]
                if d and d["captured"]:
                    self.assertIn(f"before line {d['captured']['line']}", scope[0]["text"])
        self.assertFalse(self.checks["altered"].result["match"])

    def test_recording_divergence_draws_the_wires_of_its_cycles(self):
        r = self.recording
        self.assertEqual(r.result["divergence"]["captured"]["line"], r.line)
        svgs = r.dom.find("svg", "bus-wave")
        self.assertEqual(len(svgs), 1)
        signals = [e["text"] for e in r.dom.find("text", "signal")]
        self.assertEqual(signals, ["LCLK", "LFRAME#", "LAD[3:0]"])
        groups = r.dom.find("g", "cycle")
        # The diverging cycle last, the module's cycles before it first.
        self.assertGreaterEqual(len(groups), 2)
        self.assertEqual([g["attrs"]["data-line"] for g in groups if "diverging" in g["classes"]],
                         [str(r.line)])
        self.assertEqual(groups[-1]["attrs"]["data-line"], str(r.line))
        inside = [e for e in r.dom.elements if e["wave_cycle"] == str(r.line)]
        fields = [e["text"] for e in inside if "field-name" in e["classes"]]
        self.assertEqual(fields, ["START", "CYCTYPE", "ADDR", "DATA", "TAR", "SYNC", "TAR"])
        # As sampled: two idle clocks, START 0000, an I/O write (0010), the
        # address 0x025D high nibble first, the data 0xB3 low nibble first,
        # the host's turnaround, SYNC ready, the device's turnaround.
        lad = "".join(e["text"] for e in inside if "lad-value" in e["classes"])
        self.assertEqual(lad, "FF" + "0" + "2" + "025D" + "3B" + "FF" + "0" + "FF")
        paths = [e for e in inside if e["tag"] == "path" and e["classes"] & {"lclk", "lframe"}]
        self.assertEqual(sorted(p["attrs"]["class"] for p in paths), ["lclk", "lframe"])
        title = [e["text"] for e in inside if "title" in e["classes"]][0]
        self.assertIn(f"cycle {r.line}  io W8 0x025D <- 0xB3  at ", title)
        # A recording numbers its accesses by cycle, on the page as in the text.
        note = [e for e in r.dom.elements if e["attrs"].get("id", "").startswith("divergence-")]
        self.assertIn(f"capture cycle {r.line}, ", note[0]["text"])
        self.assertIn("capture, by cycle", [e["text"] for e in r.dom.find("h3", "capture-title")])

    def test_timeline_labels_never_overlap(self):
        pages = {"s3": self.reports["s3"].html, "stuck": self.reports["stuck"].html,
                 "failing": self.reports["failing"].html, "altered-check": self.checks["altered"].html,
                 "stuck-check": self.checks["stuck"].html}
        for name, page in pages.items():
            for width in (760, 1400):
                views = label_boxes(page, self.tmp.name, width)
                self.assertTrue(views)
                for v in views:
                    with self.subTest(page=name, width=width, timeline=v["timeline"], zoom=v["zoom"]):
                        labels = v["labels"]
                        self.assertTrue(any(l["cls"] == "tick-label" for l in labels))
                        for l in labels:
                            self.assertGreaterEqual(l["x"], 0, l)
                            self.assertLessEqual(l["x"] + l["w"], v["width"], l)
                        for i, a in enumerate(labels):
                            for b in labels[i + 1:]:
                                apart = (a["x"] + a["w"] <= b["x"] or b["x"] + b["w"] <= a["x"] or
                                         a["y"] + a["h"] <= b["y"] or b["y"] + b["h"] <= a["y"])
                                self.assertTrue(apart, (a, b))
                        if v["kind"] == "module" and v["zoom"] == "whole":
                            shown = [l["text"] for l in labels if l["cls"] == "phase-label"]
                            self.assertIn("board setup", shown)

    def test_screenshot_is_not_blank(self):
        for name, page in (("s3", self.reports["s3"].html),
                           ("altered-check", self.checks["altered"].html)):
            with self.subTest(page=name):
                png = Path(self.tmp.name) / f"{name}.png"
                BROWSER.screenshot(page, png, width=1200, height=900)
                width, height, rows = headless.png_pixels(png)
                sample = [p for row in rows[::6] for p in row[::6]]
                inked = sum(1 for p in sample if sum(p) < 600) / len(sample)
                self.assertGreater(inked, 0.03)
                self.assertGreater(len(set(sample)), 32)
                # The timeline's write colour is on screen.
                self.assertTrue(any(abs(p[0] - 0xC2) < 12 and abs(p[1] - 0x41) < 12
                                    and abs(p[2] - 0x0C) < 12 for p in sample))


if __name__ == "__main__":
    chromium = headless.find_chromium()
    if chromium is None:
        print("SKIP: no chromium on PATH (apt-get install chromium, or set TARVIK_CHROMIUM)")
        sys.exit(77)
    BROWSER = headless.Browser(chromium)
    if not BROWSER.offline_by_namespace:
        print("note: no network namespace; chromium runs with every name unresolvable "
              "and a dead proxy instead", file=sys.stderr)
    sys.exit(0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1)
