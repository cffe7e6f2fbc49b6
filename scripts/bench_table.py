#!/usr/bin/env python3
"""Folds Google Benchmark JSON reports into one table.

A run's thread count comes from "threads:N" (several threads running the
benchmark) or from an argument named "threads" (one call that uses N worker
threads). Everything else in the name is the operation and its size.
"""
import json
import sys
from collections import OrderedDict


def fmt_time(ns):
    if ns is None:
        return "-"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, unit)
    return "%.3g ns" % ns


def fmt_rate(b):
    if "bytes_per_second" in b:
        v, unit = b["bytes_per_second"], "B/s"
    elif "items_per_second" in b:
        v, unit = b["items_per_second"], "items/s"
    else:
        return "-"
    # A run against another implementation in the same process names its ratio.
    versus = " (%.2fx GDAL)" % b["vs_gdal"] if "vs_gdal" in b else ""
    for p, s in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if v >= s:
            return "%.3g %s%s%s" % (v / s, p, unit, versus)
    return "%.3g %s%s" % (v, unit, versus)


def to_ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def main(paths):
    rows = OrderedDict()
    for path in paths:
        try:
            with open(path) as f:
                report = json.load(f)
        except (OSError, ValueError):
            continue  # a program with no benchmark matching the filter
        program = path.rsplit("/", 1)[-1].replace(".json", "").replace("bench_", "")
        for b in report.get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            parts = b["run_name"].split("/") if "run_name" in b else b["name"].split("/")
            threads = int(b.get("threads", 1))
            op, size = parts[0], []
            for p in parts[1:]:
                if p.startswith("threads:"):
                    threads = int(p.split(":")[1])
                elif p.startswith("threads") and ":" in p:
                    threads = int(p.split(":")[1])
                elif p in ("real_time", "process_time", "manual_time") or p.startswith(("iterations:", "repeats:")):
                    continue
                else:
                    size.append(p)
            key = (program, op, "/".join(size))
            row = rows.setdefault(key, {})
            row[threads] = b
    header = ("program", "operation", "size", "1 thread", "8 threads", "throughput (1 / 8 threads)")
    table = [header]
    for (program, op, size), by_threads in rows.items():
        one, eight = by_threads.get(1), by_threads.get(8)
        if one is None and eight is None:
            t = min(by_threads)
            one = by_threads[t]
        table.append((program, op.replace("BM_", ""), size or "-",
                      fmt_time(to_ns(one)) if one else "-",
                      fmt_time(to_ns(eight)) if eight else "-",
                      "%s / %s" % (fmt_rate(one) if one else "-", fmt_rate(eight) if eight else "-")))
    widths = [max(len(str(r[i])) for r in table) for i in range(len(header))]
    for i, r in enumerate(table):
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))


if __name__ == "__main__":
    main(sys.argv[1:])
