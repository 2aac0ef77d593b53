// Draws the tarvik-sim report from the JSON document in #tarvik-data.
// Everything is built as markup strings and set once per view, so that a
// boot of 100,000 accesses (its status polls folded) draws at once.
"use strict";
(function () {
  const t0 = performance.now();
  const data = JSON.parse(document.getElementById("tarvik-data").textContent);

  const esc = (s) => String(s).replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]);
  const hex = (v, d) => "0x" + (v >>> 0).toString(16).toUpperCase().padStart(d, "0");
  const num = (s) => parseInt(s, 16);
  const plural = (n, one, many) => n + " " + (n === 1 ? one : many);
  const el = (tag, cls, html) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (html !== undefined) e.innerHTML = html;
    return e;
  };

  // Row layout of a trace line: see HtmlReport::add_boot.
  const L = { seq: 0, last: 1, polls: 2, lane: 3, space: 4, op: 5, addr: 6, meaning: 7, flags: 8 };
  const lineText = (r) => {
    const seq = r[L.polls] > 0 ? r[L.seq] + "-" + r[L.last] : String(r[L.seq]);
    return seq.padStart(7) + " " + r[L.space].padEnd(3) + " " + r[L.op].padEnd(3) + " " +
      r[L.addr].padEnd(10) + "  " + r[L.meaning];
  };

  const tip = el("div", "tip");
  document.body.appendChild(tip);
  const showTip = (ev, text) => {
    tip.textContent = text;
    tip.style.display = "block";
    const x = Math.min(ev.clientX + 14, window.innerWidth - tip.offsetWidth - 8);
    tip.style.left = Math.max(4, x) + "px";
    tip.style.top = ev.clientY + 16 + "px";
  };
  const hideTip = () => { tip.style.display = "none"; };

  // ---- page head ---------------------------------------------------------------
  const head = el("header");
  head.appendChild(el("h1", "", esc(data.title)));
  if (data.result) {
    const r = data.result;
    const b = el("div", "banner " + (r.ok ? "ok" : "bad"),
      (r.ok ? "PASS" : "FAIL") + " &nbsp; " + plural(r.boots, "boot", "boots") + ", " +
      plural(r.checks, "expectation", "expectations") + ", " + r.failed + " failed" +
      (r.faulted_boots ? ", " + plural(r.faulted_boots, "boot", "boots") + " with executor faults" : ""));
    b.id = "result";
    b.dataset.ok = r.ok;
    head.appendChild(b);
  }
  // A capture check's verdict, first thing on the page.
  for (const boot of data.boots) {
    const c = boot.check;
    if (!c || !c.headline) continue;
    const b = el("div", "banner " + (c.matches ? "ok" : "bad"), esc(c.headline));
    b.id = "check-result";
    b.dataset.match = c.matches;
    head.appendChild(b);
  }
  for (const n of data.notes) head.appendChild(el("p", "sub", esc(n)));
  document.body.appendChild(head);

  data.boots.forEach((boot, i) => drawBoot(boot, i));
  document.body.dataset.renderMs = (performance.now() - t0).toFixed(1);
  document.body.dataset.ready = "1";

  // ---- one boot ----------------------------------------------------------------
  function drawBoot(boot, index) {
    const h = boot.header, s = boot.summary;
    const sec = el("section", "boot");
    sec.id = "boot-" + h.boot;
    sec.dataset.boot = h.boot;
    const clean = s.breaches.length === 0 && s.faults.length === 0 && s.statuses.entry === "EFI_SUCCESS" &&
      s.statuses.callbacks.every((c) => c === "EFI_SUCCESS");
    // A check page's boot is judged by the comparison: a boot that ran
    // cleanly says nothing when the capture parts from it.
    const verdict = boot.check ? { ok: boot.check.matches, text: boot.check.matches ? "capture matches" : "capture diverges" }
      : { ok: clean, text: clean ? "clean" : "findings" };
    sec.appendChild(el("h2", "", "Boot " + h.boot + ": " + esc(h.name) + " " +
      '<span class="chip verdict ' + (verdict.ok ? "ok" : "bad") + '">' + verdict.text + "</span>" +
      (boot.expect ? '<span class="chip ' + (boot.expect.ok ? "ok" : "bad") + '">expectations ' +
        (boot.expect.ok ? "pass" : "FAIL") + "</span>" : "")));
    // A register nothing on the board decodes is no fact about the board:
    // the simulated board's value would be shown as if the board held it.
    const dec = s.decoded;
    const what = [h.executor + " executor", "board " + h.board, "runs from " + h.runs_from,
      dec.lpc_bridge ? "PCH " + s.board.pch_device_id + " (" + s.board.pch + ")" : "nothing decodes the PCH device ID at 0xE00F8002",
      !dec.pm ? "no ACPI base, so no PM registers" : s.board.s3_by_registers ? "PM registers say S3" : "normal boot"];
    if (h.request) what.push("request set before the boot");
    if (s.board.dmi_locked) what.push("DMI locked");
    if (h.cut_after !== null) what.push("power cut after " + h.cut_after + " (" + s.dropped_writes + " writes dropped)");
    what.push(plural(s.accesses, "bus access", "bus accesses") + ", " + plural(s.events, "event", "events"));
    const counts = el("p", "sub", esc(what.join(" · ")));
    counts.dataset.accesses = s.accesses;
    counts.dataset.events = s.events;
    counts.classList.add("boot-what");
    sec.appendChild(counts);
    document.body.appendChild(sec);

    const jumpers = [];
    const jump = (seq) => jumpers.forEach((f) => f(seq));

    if (boot.lines.length) {
      const tl = timeline(sec, boot, boot.lines, "module");
      jumpers.push(tl.jump);
    } else {
      sec.appendChild(el("p", "sub", "No trace in this report (--trace none)."));
    }
    if (boot.check) drawCheck(sec, boot);

    const cards = el("div", "cards");
    sec.appendChild(cards);
    cards.appendChild(statusCard(boot));
    cards.appendChild(ecCard(boot));
    if (boot.expect) cards.appendChild(expectCard(boot.expect));
    cards.appendChild(cmosCard(boot));
    cards.appendChild(decodeCard(boot));
    if (boot.lines.length) {
      const listing = traceListing(boot, jumpers);
      sec.appendChild(listing);
      sec.addEventListener("tarvik-select", (ev) => {
        if (!listing.open) return;
        const old = listing.querySelector(".line.hl");
        if (old) old.classList.remove("hl");
        const line = listing.querySelector('.line[data-seq="' + ev.detail + '"]');
        if (line) { line.classList.add("hl"); line.scrollIntoView({ block: "nearest" }); }
      });
    }
    sec.addEventListener("click", (ev) => {
      const a = ev.target.closest("[data-jump]");
      if (a) { ev.preventDefault(); jump(Number(a.dataset.jump)); }
    });
  }

  // ---- timeline ----------------------------------------------------------------
  // Text widths as the page renders them, measured once per class and string
  // in a hidden drawing, so that labels are placed by their real extent.
  // (Function declarations: the boots are drawn before this part of the
  // script is reached.)
  function textWidth(cls, text) {
    const m = textWidth.cache || (textWidth.cache = { widths: new Map(), svg: null });
    if (!m.svg) {
      m.svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
      m.svg.setAttribute("class", "measure");
      m.svg.setAttribute("style", "position:absolute;left:-9999px;top:0;visibility:hidden");
      document.body.appendChild(m.svg);
    }
    const measureSvg = m.svg, widths = m.widths;
    const key = cls + "\u0000" + text;
    let w = widths.get(key);
    if (w === undefined) {
      const t = document.createElementNS("http://www.w3.org/2000/svg", "text");
      t.setAttribute("class", cls);
      t.textContent = text;
      measureSvg.appendChild(t);
      w = t.getBBox().width;
      measureSvg.removeChild(t);
      widths.set(key, w);
    }
    return w;
  }
  // Phase labels in two rows above the lanes: each goes into the first row
  // where it clears its left neighbour, shortened with an ellipsis where
  // neither row has room, and left out (its band keeps its title) where not
  // even a few letters fit.
  function placeLabels(items, width) {
    const phaseRows = [11, 24];
    const ends = phaseRows.map(() => -Infinity);
    const gap = 6, out = [];
    for (const it of items) {
      const full = textWidth("phase-label", it.text);
      // A label starts inside its band, or just after the start of a band
      // too narrow to hold it.
      const limit = Math.max(it.end, it.x + 24);
      let best = null;
      for (let r = 0; r < phaseRows.length; r++) {
        const x = Math.max(it.x, ends[r] + gap);
        if (x > limit) continue;
        if (x + full <= width - 2) { best = { r, x, text: it.text, w: full }; break; }
        const room = width - 2 - x;
        if (!best || room > best.room) best = { r, x, room };
      }
      if (best && best.text === undefined) {
        const room = best.room;
        let n = it.text.length - 1;
        while (n >= 3 && textWidth("phase-label", it.text.slice(0, n) + "…") > room) n--;
        best = n >= 3 ? { r: best.r, x: best.x, text: it.text.slice(0, n) + "…", w: textWidth("phase-label", it.text.slice(0, n) + "…") } : null;
      }
      if (!best) continue;
      ends[best.r] = best.x + best.w;
      out.push({ x: best.x, y: phaseRows[best.r], text: best.text, full: it.text });
    }
    return out;
  }
  // rows: module lines, or capture rows mapped to the same shape.
  function timeline(parent, boot, rows, kind) {
    const laneH = 20, axisH = 44, labelW = 150;
    const used = new Set(rows.map((r) => r[L.lane]));
    // Every lane but "other" is always shown, so that a boot that never
    // touched a device says so by an empty lane.
    const lanes = boot.lanes.map((name, i) => ({ name, i })).filter((l) => l.i < 10 || used.has(l.i));
    const laneRow = new Map(lanes.map((l, k) => [l.i, k]));
    const height = axisH + lanes.length * laneH + 4;

    // A folded poll run gets width by its length, so that it reads as long
    // without crowding out the accesses around it.
    const units = rows.map((r) => (r[L.polls] > 0 ? Math.max(8, Math.round(3 * Math.log2(r[L.polls]))) : 1));
    const start = new Array(rows.length + 1);
    start[0] = 0;
    for (let i = 0; i < rows.length; i++) start[i + 1] = start[i] + units[i];
    const rowOfSeq = (seq) => {
      let lo = 0, hi = rows.length - 1;
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (rows[mid][L.seq] <= seq) lo = mid; else hi = mid - 1;
      }
      return lo;
    };

    const box = el("div", "timeline");
    box.dataset.kind = kind;
    const controls = el("div", "tl-controls",
      '<span>zoom <input type="number" class="z-from" placeholder="from seq"> – ' +
      '<input type="number" class="z-to" placeholder="to seq"> <button class="z-go">zoom</button> ' +
      '<button class="z-reset">whole boot</button></span>' +
      '<span>access <input type="number" class="j-seq" placeholder="seq"> <button class="j-go">go</button></span>' +
      '<span class="legend"><span><i style="background:var(--write)"></i>write</span>' +
      '<span><i style="background:var(--read);height:6px"></i>read</span>' +
      '<span><i style="background:var(--event)"></i>CPU / PEI event</span>' +
      '<span><i style="background:var(--poll)"></i>EC status polls, folded</span>' +
      '<span><i style="border:2px solid var(--bad)"></i>breach</span>' +
      '<span><i style="border:1px dashed var(--dim)"></i>dropped (power cut)</span>' +
      (kind === "capture" ? '<span><i style="background:#c4c9d0"></i>skipped: other code, or outside the view</span>' +
        '<span><i style="background:#e2e5e9;border:1px solid #c4c9d0"></i>a run of skipped accesses, folded</span>' : "") +
      "<span>drag across the timeline to zoom</span></span>");
    box.appendChild(controls);
    const grid = el("div", "tl");
    let labels = '<svg width="' + labelW + '" height="' + height + '" class="tl-labels">';
    labels += '<text x="8" y="16" class="phase-label">phase</text><text x="8" y="38" class="tick-label">' +
      (kind === "capture" ? boot.check.place : "seq") + "</text>";
    lanes.forEach((l, k) => {
      labels += '<text class="lane-name" data-lane="' + esc(l.name) + '" x="8" y="' + (axisH + k * laneH + 14) + '">' + esc(l.name) + "</text>";
    });
    labels += "</svg>";
    grid.appendChild(el("div", "tl-labels", labels));
    const scroll = el("div", "tl-scroll");
    grid.appendChild(scroll);
    box.appendChild(grid);
    const detail = el("div", "detail", "Hover over or click an access to read its trace line.");
    box.appendChild(detail);
    parent.appendChild(box);

    let view = [0, rows.length - 1];
    let selected = -1;
    let ppu = 1;  // pixels per unit in the current view
    let x0 = 0;

    const phaseFor = (seq) => boot.phases.find((p) => p.first <= seq && seq <= p.last);
    const breachesAt = (r) => boot.summary.breaches.filter((b) => b.seq >= r[L.seq] && b.seq <= r[L.last]);
    const eventsAt = (r) => boardEvents(boot).filter((e) => e.seq >= r[L.seq] && e.seq <= r[L.last]);
    const describe = (i) => {
      const r = rows[i];
      let text = esc(lineText(r));
      const p = kind === "module" ? phaseFor(r[L.seq]) : null;
      if (p) text += '\n        <span style="color:var(--dim)">' + esc(boot.lanes[r[L.lane]] + " · " + p.name) + "</span>";
      for (const e of kind === "module" ? eventsAt(r) : [])
        text += '\n        <span class="board-event">-- ' + esc(e.detail) + "</span>";
      for (const b of kind === "module" ? breachesAt(r) : [])
        text += '\n        <span class="breach">!! breach ' + esc(b.kind + ": " + b.detail) + "</span>";
      return text;
    };

    function draw() {
      const [a, b] = view;
      const avail = Math.max(300, scroll.clientWidth || 900);
      const span = start[b + 1] - start[a];
      ppu = Math.max((avail - 2) / span, 2);
      x0 = start[a];
      const width = Math.floor(span * ppu) + 1;
      const X = (u) => ((u - x0) * ppu).toFixed(2);
      let svg = '<svg class="tl-plot" width="' + width + '" height="' + height + '" data-first="' + rows[a][L.seq] +
        '" data-last="' + rows[b][L.last] + '">';
      lanes.forEach((l, k) => {
        svg += '<rect class="lane-bg' + (k % 2 ? " alt" : "") + '" x="0" y="' + (axisH + k * laneH) + '" width="' + width + '" height="' + laneH + '"/>';
      });
      // phases as bands behind the lanes
      const phaseItems = [];
      boot.phases.forEach((p, k) => {
        if (kind !== "module") return;
        const ra = rowOfSeq(p.first), rb = rowOfSeq(p.last);
        if (rb < a || ra > b) return;
        const xa = start[Math.max(ra, a)], xb = start[Math.min(rb, b) + 1];
        svg += '<rect class="phase' + (k % 2 ? " odd" : "") + '" data-phase="' + esc(p.name) + '" x="' + X(xa) + '" y="2" width="' +
          ((xb - xa) * ppu).toFixed(2) + '" height="' + (height - 4) + '"><title>' + esc(p.name + ": " + p.first + "-" + p.last) + "</title></rect>";
        phaseItems.push({ x: Math.max(0, Number(X(xa)) + 3), end: Number(X(xb)) - 3, text: p.name });
      });
      for (const l of placeLabels(phaseItems, width))
        svg += '<text class="phase-label" data-full="' + esc(l.full) + '" x="' + l.x.toFixed(1) + '" y="' + l.y + '">' + esc(l.text) + "</text>";
      // sequence ticks, about one every 90 px; a label that would run past
      // the right edge ends at its tick, and one that would touch its left
      // neighbour is left out.
      const every = Math.max(1, Math.round(90 / ppu));
      let tickEnd = -Infinity;
      for (let i = a; i <= b; ) {
        const x = Number(X(start[i]));
        const label = String(rows[i][L.seq]), w = textWidth("tick-label", label);
        let lx = x + 2;
        if (lx + w > width - 1) lx = x - 2 - w;
        svg += '<line class="tick" x1="' + x.toFixed(2) + '" x2="' + x.toFixed(2) + '" y1="28" y2="' + height + '"/>';
        if (lx >= 0 && lx > tickEnd + 4) {
          svg += '<text class="tick-label" x="' + lx.toFixed(1) + '" y="38">' + label + "</text>";
          tickEnd = lx + w;
        }
        let next = i + 1;
        while (next <= b && start[next] - start[i] < every) next++;
        i = next;
      }
      for (let i = a; i <= b; i++) {
        const r = rows[i];
        const k = laneRow.get(r[L.lane]);
        const y = axisH + k * laneH;
        const x = X(start[i]);
        const w = Math.max(units[i] * ppu - (ppu > 3 ? 1 : 0), 1).toFixed(2);
        if (r[L.flags] & 8) {
          // A run of skipped accesses: one grey band across the lanes.
          svg += '<rect class="skipped-run" data-i="' + i + '" data-seq="' + r[L.seq] + '" data-last="' + r[L.last] + '" data-count="' + r[L.polls] +
            '" x="' + x + '" y="' + axisH + '" width="' + w + '" height="' + (lanes.length * laneH) + '"/>';
          const count = "×" + r[L.polls];
          if (textWidth("polls-label", count) + 6 <= Number(w)) svg += '<text class="polls-label skip-label" x="' + (Number(x) + 3) + '" y="' + (axisH + 14) + '">' + count + "</text>";
          continue;
        }
        if (r[L.polls] > 0) {
          svg += '<rect class="polls" data-i="' + i + '" data-seq="' + r[L.seq] + '" data-last="' + r[L.last] + '" data-count="' + r[L.polls] +
            '" x="' + x + '" y="' + (y + 3) + '" width="' + w + '" height="' + (laneH - 6) + '"/>';
          const count = "×" + r[L.polls];
          if (textWidth("polls-label", count) + 6 <= Number(w)) svg += '<text class="polls-label" x="' + (Number(x) + 3) + '" y="' + (y + 14) + '">' + count + "</text>";
          continue;
        }
        const dir = r[L.op] === "" ? "e" : r[L.op][0] === "W" ? "w" : "r";
        let cls = "acc " + dir;
        if (r[L.flags] & 1) cls += " dropped";
        if (r[L.flags] & 2) cls += " breach";
        if (r[L.flags] & 4) cls += " skipped";
        if (r[L.flags] & 16) cls += " simulated";
        const yy = dir === "w" ? y + 2 : dir === "r" ? y + 9 : y + 5;
        const hh = dir === "w" ? laneH - 4 : dir === "r" ? laneH - 11 : laneH - 10;
        svg += '<rect class="' + cls + '" data-i="' + i + '" data-seq="' + r[L.seq] + '" data-lane="' + esc(boot.lanes[r[L.lane]]) +
          '" data-dir="' + dir + '" x="' + x + '" y="' + yy + '" width="' + w + '" height="' + hh + '"/>';
        if (r[L.flags] & 2) {
          const cx = Number(x) + Number(w) / 2;
          svg += '<path class="breach-flag" data-seq="' + r[L.seq] + '" d="M' + (cx - 5) + " " + (axisH - 8) + " L" + (cx + 5) + " " + (axisH - 8) +
            " L" + cx + " " + (axisH - 1) + ' Z"><title>breach</title></path>';
        }
      }
      if (divergenceSeq() !== null) {
        const d = divergenceSeq();
        const i = rowOfSeq(d);
        if (i >= a && i <= b) {
          const x = (Number(X(start[i])) + Math.max(ppu, 1) / 2).toFixed(2);
          svg += '<line class="divergence" data-seq="' + d + '" x1="' + x + '" x2="' + x + '" y1="0" y2="' + height + '"><title>first divergence</title></line>';
        }
      }
      if (selected >= a && selected <= b) {
        svg += '<rect class="sel" x="' + (Number(X(start[selected])) - 1.5) + '" y="' + (axisH - 1) + '" width="' + (units[selected] * ppu + 3).toFixed(2) +
          '" height="' + (lanes.length * laneH + 2) + '"/>';
      }
      svg += "</svg>";
      scroll.innerHTML = svg;
    }
    function divergenceSeq() {
      if (!boot.check) return null;
      return kind === "module" ? boot.check.divergence.seq : boot.check.divergence.capture;
    }

    const rowAt = (ev) => {
      const svg = scroll.querySelector("svg");
      const rect = svg.getBoundingClientRect();
      const u = x0 + (ev.clientX - rect.left) / ppu;
      let lo = view[0], hi = view[1];
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (start[mid] <= u) lo = mid; else hi = mid - 1;
      }
      return lo;
    };
    const select = (i) => {
      selected = i;
      detail.innerHTML = describe(i);
      draw();
      if (kind === "module") box.dispatchEvent(new CustomEvent("tarvik-select", { detail: rows[i][L.seq], bubbles: true }));
    };
    let dragFrom = null;
    scroll.addEventListener("mousemove", (ev) => {
      if (!scroll.querySelector("svg")) return;
      const i = rowAt(ev);
      showTip(ev, lineText(rows[i]));
      if (dragFrom !== null) {
        const svg = scroll.querySelector("svg");
        let d = svg.querySelector("rect.drag");
        if (!d) { d = document.createElementNS("http://www.w3.org/2000/svg", "rect"); d.setAttribute("class", "drag"); svg.appendChild(d); }
        const xa = (start[Math.min(dragFrom, i)] - x0) * ppu, xb = (start[Math.max(dragFrom, i) + 1] - x0) * ppu;
        d.setAttribute("x", xa); d.setAttribute("width", xb - xa); d.setAttribute("y", 0); d.setAttribute("height", height);
      }
    });
    scroll.addEventListener("mouseleave", () => { hideTip(); dragFrom = null; });
    scroll.addEventListener("mousedown", (ev) => { dragFrom = rowAt(ev); ev.preventDefault(); });
    scroll.addEventListener("mouseup", (ev) => {
      if (dragFrom === null) return;
      const i = rowAt(ev);
      const from = dragFrom;
      dragFrom = null;
      if (Math.abs(i - from) >= 2) {
        view = [Math.min(i, from), Math.max(i, from)];
        draw();
      } else {
        select(i);
      }
    });
    const q = (c) => controls.querySelector(c);
    q(".z-go").addEventListener("click", () => {
      const f = Number(q(".z-from").value || rows[0][L.seq]);
      const t = Number(q(".z-to").value || rows[rows.length - 1][L.last]);
      const a = rowOfSeq(Math.min(f, t)), b = rowOfSeq(Math.max(f, t));
      view = [a, Math.max(a, b)];
      draw();
    });
    q(".z-reset").addEventListener("click", () => { view = [0, rows.length - 1]; draw(); });
    const jump = (seq) => {
      if (!rows.length) return;
      const i = rowOfSeq(seq);
      if (i < view[0] || i > view[1]) {
        const half = Math.max(20, (view[1] - view[0]) >> 1);
        view = [Math.max(0, i - half), Math.min(rows.length - 1, i + half)];
      }
      select(i);
      box.scrollIntoView({ block: "nearest" });
    };
    q(".j-go").addEventListener("click", () => { if (q(".j-seq").value) jump(Number(q(".j-seq").value)); });
    q(".j-seq").addEventListener("keydown", (ev) => { if (ev.key === "Enter") q(".j-go").click(); });
    window.addEventListener("resize", draw);
    draw();
    return { jump };
  }

  function drawCheck(sec, boot) {
    const c = boot.check;
    const d = c.divergence;
    const diverged = d.seq !== null || d.capture !== null;
    const at = (v, what) => (v === null ? what : v);
    const note = el("div", "divergence-note",
      !diverged ? "The capture and the module agree." :
        "First divergence at capture " + c.place + " " + at(d.capture, "none (the capture had ended)") + ", module access " +
        at(d.seq, "none (the module had finished)") + ": " + esc(d.explanation));
    note.id = "divergence-" + boot.header.boot;
    if (!diverged) note.classList.add("agree");
    sec.appendChild(note);
    // A recording's wires at the divergence, drawn by the tool as SVG.
    if (c.wave_svg) {
      const wave = el("div", "card bus-wave-card", "<h3>The bus at the divergence, as sampled</h3>");
      wave.insertAdjacentHTML("beforeend", c.wave_svg);
      sec.appendChild(wave);
    }
    if (c.inputs_heading) {
      let html = "<h3>" + esc(c.inputs_heading) + "</h3><ul>";
      for (const line of c.inputs) html += '<li class="input">' + esc(line) + "</li>";
      html += "</ul>";
      for (const n of c.notes) html += '<p class="check-note">' + esc(n) + "</p>";
      sec.appendChild(el("div", "card check-inputs", html));
    }
    sec.appendChild(el("h3", "capture-title", "capture, by " + c.place));
    sec.appendChild(el("p", "sub", esc(c.capture_name)));
    // Capture rows have the module lines' layout, numbered by capture line or cycle.
    if (c.capture.length) timeline(sec, boot, c.capture, "capture");
    if (c.board_scope) {
      const scope = el("p", "board-scope", esc(c.board_scope));
      scope.dataset.match = c.matches;
      sec.appendChild(scope);
    }
  }

  // ---- statuses and breaches -----------------------------------------------------
  function statusCard(boot) {
    const s = boot.summary;
    const ok = (v) => '<span class="chip ' + (v === "EFI_SUCCESS" ? "ok" : "bad") + '">' + esc(v === null ? "did not return" : v) + "</span>";
    let html = "<h3>Statuses and breaches</h3><table>";
    html += "<tr><td>entry point</td><td>" + ok(s.statuses.entry) + "</td></tr>";
    s.statuses.callbacks.forEach((c, i) => { html += "<tr><td>callback " + (i + 1) + "</td><td>" + ok(c) + "</td></tr>"; });
    if (!s.statuses.callbacks.length) html += '<tr><td>callback</td><td><span class="chip dim">never ran</span></td></tr>';
    for (const svc of s.statuses.services)
      html += '<tr><td><a class="jump" data-jump="' + svc.seq + '">' + esc(svc.service) + " #" + svc.seq + "</a></td><td>" + ok(svc.status) + "</td></tr>";
    const smiSame = s.smi_en.before === s.smi_en.after, ifSame = s.interrupts.before === s.interrupts.after;
    html += "<tr><td>SMI_EN" + simulatedChip(s, "pm") + '</td><td class="mono">' + (s.decoded.pm ? s.smi_en.before + " → " + s.smi_en.after +
      (smiSame ? " (as before)" : ' <span class="chip bad">changed</span>') : '<span class="chip dim undecoded">none: no ACPI base</span>') + "</td></tr>";
    html += '<tr><td>interrupt flag</td><td class="mono">' + (s.interrupts.before ? "on" : "off") + " → " + (s.interrupts.after ? "on" : "off") +
      (ifSame ? " (as before)" : ' <span class="chip bad">changed</span>') + "</td></tr>";
    for (const g of s.gpio_smi)
      html += "<tr><td>GPIO SMI" + simulatedChip(s, "gpio") + '</td><td class="mono">' + g.address + ": " + g.before + " → " + g.after + "</td></tr>";
    html += "</table>";
    if (s.breaches.length) {
      html += '<h3 style="margin-top:10px;color:var(--bad)">' + s.breaches.length + " breaches</h3><ul class=\"breaches\">";
      for (const b of s.breaches)
        html += '<li class="breach-item" data-seq="' + b.seq + '"><a class="jump" data-jump="' + b.seq + '">#' + b.seq + "</a> " + esc(b.kind) + ": " + esc(b.detail) + "</li>";
      html += "</ul>";
    } else {
      html += '<p>Breaches: <span class="chip ok">none</span></p>';
    }
    const events = boardEvents(boot);
    if (events.length) {
      html += '<h3 style="margin-top:10px">' + events.length + " board events</h3><ul class=\"board-events\">";
      for (const e of events)
        html += '<li class="board-event" data-seq="' + e.seq + '"><a class="jump" data-jump="' + e.seq + '">#' + e.seq + "</a> " + esc(e.kind) + ": " + esc(e.detail) + "</li>";
      html += "</ul>";
    }
    for (const f of s.faults) html += '<p class="breaches"><b style="color:var(--bad)">executor fault: ' + esc(f) + "</b></p>";
    return el("div", "card status-card", html);
  }

  function expectCard(expect) {
    let html = "<h3>Expectations</h3><table><tr><th>check</th><th>expected</th><th>actual</th><th></th></tr>";
    for (const c of expect.checks)
      html += '<tr class="expect-row ' + (c.ok ? "pass" : "fail") + '" data-ok="' + c.ok + '"><td class="mono">' + esc(c.what) + '</td><td class="mono">' +
        esc(c.expected) + '</td><td class="mono">' + esc(c.actual) + '</td><td class="verdict">' + (c.ok ? "pass" : "FAIL") + "</td></tr>";
    html += "</table>";
    return el("div", "card expect-card", html);
  }

  // A check's board: a chip on each part the simulated board stood in for,
  // saying why ("simulated: outside the view").
  function simulatedChip(s, part) {
    if (!s.sources || s.sources[part] === "capture") return "";
    return ' <span class="chip dim simulated" data-simulated="' + part + '">' + esc(s.sources[part]) + "</span>";
  }
  // Whose word it is that nothing decodes a port: a capture shows values, not decoders.
  function onBoard(s) { return s.sources ? "on the simulated board" : "on this board"; }

  // ---- CMOS settings region ---------------------------------------------------------
  function cmosCard(boot) {
    const s = boot.summary, c = boot.cmos;
    if (!s.decoded.cmos)
      return el("div", "card wide cmos-card", "<h3>CMOS settings 0xE0–0xFF" + simulatedChip(s, "cmos") + '</h3><p class="undecoded">Nothing decodes 0x72/0x73 ' + onBoard(s) + ".</p>");
    const before = boot.header.cmos_before.split(" ").map(num);
    const after = s.cmos.bytes.split(" ").map(num);
    const changed = new Set(s.cmos.changed.map((x) => num(x.cell)));
    const sigOk = after[c.signature_cell - 0xE0] === c.signature;
    const grid = (bytes, which) => {
      const bw = 9, cw = bw * 8, gap = 7, rowH = 38, left = 38, top = 16;
      const W = left + 8 * (cw + gap), H = top + 4 * rowH;
      let svg = '<svg class="cmos-grid cmos-' + which + '" width="' + W + '" height="' + H + '">';
      svg += '<text x="0" y="11" class="rowl">' + which + "</text>";
      for (let col = 0; col < 8; col++) svg += '<text class="rowl" x="' + (left + col * (cw + gap) + cw / 2 - 6) + '" y="11">+' + col + "</text>";
      for (let k = 0; k < 32; k++) {
        const cell = 0xE0 + k, row = k >> 3, col = k & 7;
        const x = left + col * (cw + gap), y = top + row * rowH;
        if (col === 0) svg += '<text class="rowl" x="0" y="' + (y + 14) + '">' + hex(cell, 2) + "</text>";
        svg += '<rect class="cell' + (changed.has(cell) ? " changed" : "") + '" data-cell="' + hex(cell, 2) + '" x="' + x + '" y="' + y + '" width="' + cw + '" height="' + (rowH - 6) + '">' +
          "<title>" + hex(cell, 2) + " = " + hex(bytes[k], 2) + (changed.has(cell) ? " (changed: " + hex(before[k], 2) + " → " + hex(after[k], 2) + ")" : "") + "</title></rect>";
        svg += '<text class="hexv" x="' + (x + 3) + '" y="' + (y + 12) + '">' + hex(bytes[k], 2).slice(2) + "</text>";
        for (let bit = 7; bit >= 0; bit--) {
          const bx = x + (7 - bit) * bw;
          svg += '<rect class="bit' + ((bytes[k] >> bit) & 1 ? " one" : "") + '" x="' + bx + '" y="' + (y + 16) + '" width="' + bw + '" height="' + 12 + '"/>';
        }
      }
      for (const f of s.cmos.fields) {
        const cell = num(f.byte), k = cell - 0xE0;
        const x = left + (k & 7) * (cw + gap) + (8 - f.shift - f.width) * bw, y = top + (k >> 3) * rowH + 15;
        const cls = f.name === "signature" ? "sig" + (sigOk ? "" : " missing") : f.name === "request" ? "req" : "field";
        svg += '<rect class="' + cls + '" data-field="' + esc(f.name) + '" x="' + x + '" y="' + y + '" width="' + f.width * bw + '" height="14"><title>' +
          esc(f.name + ": bits " + f.shift + (f.width > 1 ? "-" + (f.shift + f.width - 1) : "") + " of " + f.byte + ", default " + f.default) + "</title></rect>";
      }
      return svg + "</svg>";
    };
    let html = "<h3>CMOS settings 0xE0–0xFF" + simulatedChip(s, "cmos") + "</h3><div class=\"cmos-grids\">" + grid(before, "before") + grid(after, "after") + "</div>";
    const req = s.cmos.fields.find((f) => f.name === "request");
    const reqBefore = (before[c.request_cell - 0xE0] >> c.request_bit) & 1;
    html += '<div class="callouts">';
    html += '<div><span class="swatch" style="border-color:var(--' + (sigOk ? "good" : "bad") + ')"></span>signature ' + hex(c.signature_cell, 2) +
      ": " + hex(before[c.signature_cell - 0xE0], 2) + " → " + hex(after[c.signature_cell - 0xE0], 2) + " <b>" + (sigOk ? "valid" : "missing") + "</b></div>";
    const fate = { consumed: " by the callback", erased: " by the defaults restore, before the callback could see it",
      pending: ": nothing consumed it", set: " during the boot", none: "" }[s.cmos.request];
    html += '<div class="request" data-request="' + esc(s.cmos.request) + '"><span class="swatch" style="border-color:var(--req)"></span>request bit ' +
      hex(c.request_cell, 2) + " bit " + c.request_bit + ": " + reqBefore + " → " + (req ? req.value : "?") +
      (s.cmos.request === "none" ? "" : ' <b class="fate">' + esc(s.cmos.request) + "</b>" + fate) + "</div>";
    html += '<div><span class="swatch" style="border-color:var(--field)"></span>default-table fields: ' +
      s.cmos.fields.filter((f) => f.name !== "signature" && f.name !== "request").map((f) =>
        esc(f.name) + "=" + f.value + (f.value !== f.default ? "*" : "")).join(" ") + " <span style=\"color:var(--dim)\">(* not the default)</span></div>";
    html += '<div><span class="swatch" style="border-color:#b45309;background:var(--changed)"></span>changed: ' +
      (s.cmos.changed.length ? s.cmos.changed.map((x) => x.cell + " " + x.before.slice(2) + "→" + x.after.slice(2)).join(", ") : "nothing") + "</div>";
    html += "</div>";
    return el("div", "card wide cmos-card", html);
  }

  // ---- LPC decode map -----------------------------------------------------------------
  function decodeCard(boot) {
    const d = boot.decode;
    const dec = boot.summary.decoded;
    const chips = simulatedChip(boot.summary, "lpc_bridge") + simulatedChip(boot.summary, "dmi");
    if (!dec.lpc_bridge && !dec.dmi)
      return el("div", "card wide decode-card", "<h3>LPC decode map" + chips + '</h3><p class="undecoded">Nothing decodes the LPC bridge at 0xE00F8000 or its DMI mirrors ' + onBoard(boot.summary) + ".</p>");
    const strip = (side, io, cls) => {
      const W = 400, H = 30, left = 0;
      const span = io ? 0x100 : 0x100000;
      const region = side.region;
      const X = (a) => (left + ((a - region) / span) * W).toFixed(1);
      let svg = '<svg class="decode-strip" width="' + (W + 70) + '" height="' + H + '">';
      svg += '<rect class="axis" x="' + left + '" y="4" width="' + W + '" height="12"/>';
      const req = io ? d.request.io : d.request.memory;
      for (const [a, b] of side.runs)
        svg += '<rect class="dec ' + cls + '" data-first="' + a + '" data-last="' + b + '" x="' + X(a) + '" y="4" width="' + Math.max(1, ((b + 1 - a) / span) * W).toFixed(1) + '" height="12"><title>' +
          hex(a, io ? 4 : 8) + "-" + hex(b, io ? 4 : 8) + "</title></rect>";
      if (req[0] >= region && req[1] < region + span)
        svg += '<rect class="reqmark" x="' + X(req[0]) + '" y="2" width="' + (((req[1] + 1 - req[0]) / span) * W).toFixed(1) + '" height="16"><title>the module\'s request ' +
          hex(req[0], io ? 4 : 8) + "-" + hex(req[1], io ? 4 : 8) + "</title></rect>";
      for (let k = 0; k <= 4; k++) {
        const a = region + (span / 4) * k;
        svg += '<text x="' + (Number(X(a)) - (k ? 14 : 0)) + '" y="27">' + hex(a, io ? 3 : 8) + "</text>";
      }
      svg += '<text x="' + (W + 6) + '" y="14">' + cls + "</text></svg>";
      return svg;
    };
    const row = (w, io) => {
      const changed = w.before.value !== w.after.value;
      let html = '<div class="decode-row" data-window="' + esc(w.label) + '"><div><b>' + esc(w.label) + '</b><br><span class="mono">' + w.after.value + "</span></div><div>";
      html += strip(w.before, io, "before") + "<br>" + strip(w.after, io, "after") + "</div><div>";
      html += (changed ? esc(w.before.decoded) + " → " : "") + "<b>" + esc(w.after.decoded) + "</b>" + (changed ? "" : " (unchanged)") + "<br>";
      html += '<span class="mirror ' + (w.mirror_matches ? "ok" : "bad") + '" data-matches="' + w.mirror_matches + '">DMI mirror ' + w.mirror + (w.mirror_matches ? " matches" : " differs") + "</span></div></div>";
      return html;
    };
    let html = "<h3>LPC decode map" + chips + "</h3>";
    html += '<p class="sub">Filled: the ports or addresses the bridge passes to LPC, by base and mask. Purple frame: what the module asks for (' +
      hex(d.request.io[0], 3) + "-" + hex(d.request.io[1], 3) + ", " + hex(d.request.memory[0], 8) + "-" + hex(d.request.memory[1], 8) + ").</p>";
    d.io.forEach((w) => { html += row(w, true); });
    html += row(d.memory, false);
    return el("div", "card wide decode-card", html);
  }

  // ---- EC and board controller ---------------------------------------------------------
  function ecCard(boot) {
    const s = boot.summary;
    let html = "<h3>EC and board controller" + simulatedChip(s, "ec") + "</h3>";
    if (!s.decoded.ec) html += '<p class="undecoded">Nothing answers at 0x25C/0x25D ' + onBoard(s) + "; the module read the status port " + s.ec.status_reads + " times.</p>";
    else if (!boot.ec_writes.length) html += "<p>No byte reached the EC.</p>";
    boot.ec_writes.forEach((cmd, i) => {
      const first = cmd.bytes[0];
      const summ = s.ec.commands[i];
      let name = first.port === "data" ? "data without a command" : first.byte === "0xB2" ? "S3 resume notice" : first.byte === "0x81" ? "EC RAM write" : "unknown command";
      // abandoned: the EC dropped it for a new command byte; unfinished: its
      // last data byte never came.
      if (summ && !summ.complete) name += summ.abandoned ? ", abandoned" : ", unfinished";
      html += '<div class="ec-cmd" data-command="' + first.byte + '"><div class="ec-name">' + esc(name) + "</div>";
      // Only an EC RAM write must arrive with interrupts and SMIs held off.
      const guarded = first.byte === "0x81" && first.port === "command";
      for (const b of cmd.bytes)
        html += '<span class="ec-byte" data-jump="' + b.seq + '" title="access ' + b.seq + '"><b>' + b.byte.slice(2) + "</b>" + b.port + "<br>" +
          '<span class="flag ' + (b.interrupts ? (guarded ? "on" : "plain") : "off") + '">IF ' + (b.interrupts ? "on" : "off") + "</span> " +
          '<span class="flag ' + (b.global_smi ? (guarded ? "on" : "plain") : "off") + '">SMI ' + (b.global_smi ? "on" : "off") + "</span></span>";
      html += "</div>";
    });
    // null: no EC RAM write began, so there is nothing to hold off.
    const guard = s.ec.ram_write_guarded;
    if (s.decoded.ec) html += "<p>status reads in all: " + s.ec.status_reads + "; " + (guard === null ? '<span class="chip dim guard" data-guarded="null">no RAM write</span>'
      : guard && !s.ec.ram_write_complete ? '<span class="chip dim guard" data-guarded="true">no RAM write completed</span>'
      : "RAM write bytes with IF and SMI off: " + (guard ? '<span class="chip ok guard" data-guarded="true">all</span>'
        : '<span class="chip bad guard" data-guarded="false">not all</span>')) + "<br>";
    if (s.decoded.ec) html += "RAM changed: " + (s.ec.ram_changed.length ? s.ec.ram_changed.slice(0, 16).map((c) => "[" + c.address + "] " + c.before + " → " + c.after).join(", ") : "nothing") + "</p>";
    const bc = s.board_controller;
    if (!s.decoded.board_controller) {
      html += '<p class="undecoded">Board controller' + simulatedChip(s, "board_controller") + ": nothing answered at 0x25E/0x25F " + onBoard(s) + ".</p>";
      return el("div", "card ec-card", html);
    }
    html += "<p>Board controller" + simulatedChip(s, "board_controller") + ": logical device " + bc.selected_device + " selected</p><table><tr><th>LDN 0x0F reg</th>";
    for (const k of Object.keys(bc.ldn_0x0F)) html += '<th class="mono">' + k + "</th>";
    html += "</tr><tr><td>value</td>";
    for (const v of Object.values(bc.ldn_0x0F)) html += '<td class="mono">' + v + "</td>";
    html += "</tr></table>";
    return el("div", "card ec-card", html);
  }

  // What the board did that breaks nothing, such as an EC dropping a half-sent command.
  function boardEvents(boot) {
    return boot.summary.board_events || [];
  }

  // ---- the text trace ------------------------------------------------------------------
  function traceListing(boot, jumpers) {
    const det = el("details", "trace");
    det.appendChild(el("summary", "", "Trace as text (" + boot.lines.length + " lines, " + boot.trace + ")"));
    const breachSeqs = new Set(boot.summary.breaches.map((b) => b.seq));
    let pre = "";
    for (const r of boot.lines) {
      const isBreach = r[L.flags] & 2;
      pre += '<span class="line' + (isBreach ? " breach" : "") + '" data-seq="' + r[L.seq] + '">' + esc(lineText(r)) + "</span>\n";
      for (const e of boardEvents(boot))
        if (e.seq >= r[L.seq] && e.seq <= r[L.last]) pre += '<span class="line board-event">        -- ' + esc(e.detail) + "</span>\n";
      if (isBreach)
        for (const b of boot.summary.breaches)
          if (b.seq >= r[L.seq] && b.seq <= r[L.last] && breachSeqs.has(b.seq)) pre += '<span class="line breach">        !! breach ' + esc(b.kind + ": " + b.detail) + "</span>\n";
    }
    det.appendChild(el("pre", "", pre));
    // The listing follows the timeline's selection while it is open.
    det.addEventListener("click", (ev) => {
      const line = ev.target.closest(".line[data-seq]");
      if (line) jumpers.forEach((f) => f(Number(line.dataset.seq)));
    });
    return det;
  }
})();
