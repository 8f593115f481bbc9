#!/usr/bin/python3
"""Turns the raw results of bench/run into a markdown report on stdout.

Inputs per benchmark (one line of the results TSV): hyperfine's JSON export
(wall-clock times), the /usr/bin/time lines of every run ("%e %U %S %M":
elapsed, user, system, peak RSS in KiB of the largest process) and the
nginx access-log lines written while it ran, split into runs by the marker
request bench/run makes before each one.
"""
import argparse
import datetime
import json
import os
import platform
import statistics

RUN_MARKER = "/.bench-run"
OURS = ("corvida", "corvida download")


def median(values):
    return statistics.median(values) if values else None


def load(row):
    fid, label, tool, status, json_path, time_path, access_path, outbytes, note, *rest = row.rstrip("\n").split("\t")
    # The desktop program's CPU seconds over all runs (whole-product rows).
    app_cpu = float(rest[0]) if rest and rest[0] else None
    r = {"fid": fid, "label": label, "tool": tool, "status": status, "outbytes": int(outbytes or 0), "note": note}
    try:
        with open(json_path) as f:
            res = json.load(f)["results"][0]
        r["wall"] = res["median"]
        r["walls"] = res["times"]
    except (OSError, ValueError, KeyError, IndexError):
        r["wall"] = None
        r["walls"] = []
    cpu, rss = [], []
    try:
        with open(time_path) as f:
            for line in f:
                parts = line.split()
                # GNU time prints "Command exited with non-zero status N" first
                # when the tool failed.
                if len(parts) != 4:
                    continue
                try:
                    _, user, sys_, maxrss = map(float, parts)
                except ValueError:
                    continue
                cpu.append(user + sys_)
                rss.append(maxrss / 1024)
    except OSError:
        pass
    r["cpu"] = median(cpu)
    if app_cpu is not None and r["cpu"] is not None:
        r["cpu"] += app_cpu / max(len(cpu), 1)
    r["rss"] = max(rss) if rss else None
    conns, reqs, sent, bad = set(), 0, 0, 0
    runs = []  # per run: {connection: [first start, last end]}, bytes sent
    try:
        with open(access_path) as f:
            for line in f:
                parts = line.split()
                if len(parts) < 5:
                    continue
                if len(parts) > 6 and parts[6] == RUN_MARKER:
                    runs.append(({}, 0))
                    continue
                conns.add((parts[0], parts[1]))
                reqs += 1
                sent += int(parts[4])
                if not parts[3].startswith("2"):
                    bad += 1
                if len(parts) >= 9:
                    if not runs:
                        runs.append(({}, 0))
                    spans, run_sent = runs[-1]
                    end = float(parts[7])
                    start = end - float(parts[8])
                    span = spans.setdefault((parts[0], parts[1]), [start, end])
                    span[0], span[1] = min(span[0], start), max(span[1], end)
                    runs[-1] = (spans, run_sent + int(parts[4]))
    except (OSError, ValueError):
        pass
    r["conns"], r["reqs"], r["sent"], r["bad"] = len(conns), reqs, sent, bad
    # The hyperfine runs, then the failure's extra run if any: keep as many
    # as there are wall times.
    r["runs"] = [{"distinct": len(spans), "at_once": at_once(spans.values()), "sent": run_sent}
                 for spans, run_sent in runs][:len(r["walls"]) or None]
    return r


def at_once(spans):
    """The most connections open at the same moment, a connection being open
    from the start of its first request to the end of its last."""
    events = sorted([(s, 1) for s, _ in spans] + [(e, -1) for _, e in spans], key=lambda x: (x[0], x[1]))
    most = cur = 0
    for _, step in events:
        cur += step
        most = max(most, cur)
    return most


def fmt(v, digits=2):
    return "–" if v is None else f"{v:.{digits}f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", required=True)
    ap.add_argument("--fixtures", required=True)
    ap.add_argument("--runs", type=int, required=True)
    ap.add_argument("--rig", default="")
    ap.add_argument("--quick", default="0")
    ap.add_argument("--ours", default="")
    ap.add_argument("--product", default="")
    ap.add_argument("--commit", default="unknown")
    ap.add_argument("--rate", type=float, default=4e6)
    a = ap.parse_args()

    with open(a.results) as f:
        rows = [load(line) for line in f if line.strip()]

    fixtures = []  # (fid, label) in run order
    tools = []
    by = {}
    for r in rows:
        if (r["fid"], r["label"]) not in fixtures:
            fixtures.append((r["fid"], r["label"]))
        if r["tool"] not in tools:
            tools.append(r["tool"])
        by[(r["fid"], r["tool"])] = r
    ours = next((t for t in tools if t in OURS), None)

    def base_of(fid):
        """Our wall time on a fixture: the benchmark tool or the whole product."""
        for t in OURS:
            if by.get((fid, t), {}).get("wall"):
                return by[(fid, t)]["wall"]
        return None

    def size_of(rel):
        try:
            return os.path.getsize(os.path.join(a.fixtures, rel))
        except OSError:
            return 0

    def tree_size(rel):
        total = 0
        for dp, _, files in os.walk(os.path.join(a.fixtures, rel)):
            total += sum(os.path.getsize(os.path.join(dp, n)) for n in files)
        return total

    hls_segments = sum(1 for n in os.listdir(os.path.join(a.fixtures, "hls")) if n.endswith(".ts"))
    out = []
    p = out.append
    p(f"# Downloader benchmark {datetime.datetime.now():%Y-%m-%d %H:%M}{' (quick)' if a.quick == '1' else ''}")
    p("")
    p(f"- commit {a.commit}; kernel {platform.release()}; {os.cpu_count()} CPUs (shared: expect noise)")
    p(f"- rig: {a.rig}")
    p(f"- fixtures: file {size_of('file/big.mp4')/1e6:.0f} MB; HLS {hls_segments} segments of 2 s, "
      f"{tree_size('hls')/1e6:.0f} MB; AES-128 HLS {tree_size('hls-aes')/1e6:.0f} MB; "
      f"master + audio {tree_size('hls-master')/1e6:.0f} MB; DASH {tree_size('dash')/1e6:.0f} MB")
    p(f"- {a.runs} run(s) each; wall time is hyperfine's median; CPU is the median of user+sys "
      "(children included); RSS is the peak of the largest single process")
    p(f"- our tool: {a.ours or 'not available, column skipped'}")
    if a.product:
        p(f"- whole product (\"corvida download\"): {a.product} download <url> -o DIR -q, "
          "with the desktop program running headless in the client namespace; its CPU is the client's "
          "plus the desktop program's (children included) per run, its RSS the client's")
    p("")

    def table(title, cell):
        """One row per fixture, one column per tool; `cell(fid, tool, result)`
        gives the text of a measured cell, "–" stands for a tool not run."""
        p(title)
        p("")
        p("| fixture | " + " | ".join(tools) + " |")
        p("|---|" + "---|" * len(tools))
        for fid, label in fixtures:
            cells = ["–" if by.get((fid, t)) is None else cell(fid, t, by[(fid, t)]) for t in tools]
            p(f"| {label} | " + " | ".join(cells) + " |")
        p("")

    def wall_cell(fid, t, r):
        base = base_of(fid)
        if r["status"] != "ok" or r["wall"] is None:
            return "failed"
        if base and t not in OURS:
            return f"{r['wall']:.2f} ({r['wall']/base:.2f}×)"
        return f"{r['wall']:.2f}"

    def origin_cell(fid, t, r):
        n = max(a.runs, 1)
        cell = f"{r['conns']/n:.0f} / {r['reqs']/n:.0f} / {r['sent']/n/1e6:.1f}"
        if r["bad"]:
            cell += f" ({r['bad']/n:.0f})"
        return cell + f"; {r['outbytes']/1e6:.1f}"

    table("## Median wall time (s)" + (", and each peer's time as a multiple of ours" if ours else ""), wall_cell)
    table("## CPU time user+sys (s) / peak RSS (MB)",
          lambda fid, t, r: f"{fmt(r['cpu'])} / {fmt(r['rss'], 0)}")
    table("## Per run: connections / requests / MB sent at the origin (non-2xx responses); MB written",
          origin_cell)
    capped = [(fid, label) for fid, label in fixtures if "capped" in fid and not fid.startswith("conns16-")]
    if capped:
        p(f"Ideal times on the capped port (bytes / (c × {a.rate/1e6:.0f} MB/s) for c connections at once, "
          "bytes as served to the leanest tool):")
        p("")
        for fid, label in capped:
            sent = [by[(fid, t)]["sent"] / max(a.runs, 1) for t in tools
                    if (fid, t) in by and by[(fid, t)]["sent"] > 0]
            if sent:
                b = min(sent)
                p(f"- {label}: {b/1e6:.1f} MB → " +
                  ", ".join(f"{b/(c*a.rate):.1f} s with {c}" for c in (1, 4, 8)))
        p("")
    many = [(fid, label) for fid, label in fixtures if fid.startswith("conns16-")]
    if many:
        p("## Capped port, up to 16 connections: time against the ideal for the connections used")
        p("")
        p(f"Per run from the access log: the most connections open at once (c) and the bytes served; "
          f"ideal = bytes / (c × {a.rate/1e6:.0f} MB/s). Medians over the runs.")
        p("")
        p("| fixture | tool | wall s | connections at once (distinct) | MB served | ideal s | wall / ideal |")
        p("|---|---|---|---|---|---|---|")
        for fid, label in many:
            for t in tools:
                r = by.get((fid, t))
                if r is None:
                    continue
                if r["status"] != "ok" or not r["runs"]:
                    p(f"| {label} | {t} | failed | – | – | – | – |")
                    continue
                ideal = [x["sent"] / (x["at_once"] * a.rate) if x["at_once"] else None for x in r["runs"]]
                ratio = [w / i for w, i in zip(r["walls"], ideal) if i]
                ideal = [i for i in ideal if i]
                p(f"| {label} | {t} | {fmt(r['wall'])} | {median([x['at_once'] for x in r['runs']]):.0f} "
                  f"({median([x['distinct'] for x in r['runs']]):.0f}) | "
                  f"{median([x['sent'] for x in r['runs']])/1e6:.1f} | {fmt(median(ideal))} | {fmt(median(ratio))}× |")
        p("")
    failed = [r for r in rows if r["status"] != "ok"]
    if failed:
        p("## Failures")
        p("")
        for r in failed:
            p(f"- {r['label']} / {r['tool']}: {r['note'] or 'no output'}")
        p("")
    print("\n".join(out))


if __name__ == "__main__":
    main()
