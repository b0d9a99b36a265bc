#!/usr/bin/env python3
"""Reads Google Benchmark JSON from orvreg_bench and prints the time per
operation of each workload and size, with the ratios orv/sqlite and orv/lmdb,
and the process's resident and anonymous memory when the orv figure was taken
(with the part of it the registry's stream images held in views and on the heap)."""
import json
import sys
from collections import OrderedDict

ENGINES = ["orv", "sqlite", "lmdb", "pread"]
UNIT_TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def fmt_time(us):
    if us is None:
        return "n/a"
    if us >= 1000:
        return f"{us / 1000:.2f} ms"
    return f"{us:.2f} us"


def fmt_ratio(a, b):
    if a is None or b is None or b == 0:
        return "n/a"
    return f"{a / b:.2f}x"


def fmt_memory(memory, first, second):
    if memory is None:
        return ""
    return f"{memory[first]:.0f} / {memory[second]:.0f}"


def ldap_table(rows, floors):
    """The registry on LDAP trees beside the local tree, and a write beside
    the floor of one LDAP modify (durable / nosync) of the same run."""
    header = ["workload", "records", "orv (local)", "orv-ldap", "orv-ldap-nosync",
              "ldap/local", "ldap/floor", "nosync/floor"]
    table = [header]
    for (workload, records), times in sorted(rows.items(), key=lambda item: (item[0][1],)):
        if "orv-ldap" not in times and "orv-ldap-nosync" not in times:
            continue
        local, ldap, nosync = times.get("orv"), times.get("orv-ldap"), times.get("orv-ldap-nosync")
        write = workload == "WriteValue"
        table.append([workload, f"{records:,}", fmt_time(local), fmt_time(ldap), fmt_time(nosync),
                      fmt_ratio(ldap, local),
                      fmt_ratio(ldap, floors.get("floor")) if write else "",
                      fmt_ratio(nosync, floors.get("floor-nosync")) if write else ""])
    if len(table) == 1:
        return
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    print()
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in table[1:]:
        print("| " + " | ".join(cell.ljust(w) if i < 2 else cell.rjust(w)
                                 for i, (cell, w) in enumerate(zip(row, widths))) + " |")
    print("\nOne LDAP modify of a 712-byte value (the floor): " +
          ", ".join(f"{name} {fmt_time(us)}" for name, us in sorted(floors.items())) + ".")


def main(path):
    with open(path) as f:
        report = json.load(f)
    rows = OrderedDict()
    floors = {}
    for bench in report.get("benchmarks", []):
        if bench.get("run_type") == "aggregate":
            continue
        parts = bench["name"].split("/")
        if len(parts) == 2 and parts[0] == "LdapModify" and not bench.get("error_occurred"):
            floors[parts[1]] = bench["real_time"] * UNIT_TO_US[bench.get("time_unit", "ns")]
            continue
        if len(parts) not in (3, 4):
            continue
        if len(parts) == 4 and parts[3].startswith("iterations:"):
            parts = parts[:3]
        workload, engine, records = parts[:3]
        key = (workload, int(records))
        rows.setdefault(key, {})
        if bench.get("error_occurred"):
            rows[key][engine] = None
        else:
            rows[key][engine] = bench["real_time"] * UNIT_TO_US[bench.get("time_unit", "ns")]
        if engine == "orv" and "rss_MiB" in bench:
            rows[key]["memory"] = (bench["rss_MiB"], bench["anon_MiB"], bench.get("image_view_MiB", 0),
                                   bench.get("image_heap_MiB", 0))

    header = ["workload", "records", "orv", "sqlite", "lmdb", "pread", "orv/sqlite", "orv/lmdb",
              "RSS / anon MiB", "image view / heap MiB"]
    table = [header]
    for (workload, records), times in sorted(rows.items(), key=lambda item: (item[0][1],)):
        if "orv" not in times and "sqlite" not in times:
            continue
        orv = times.get("orv")
        table.append([workload, f"{records:,}", fmt_time(orv), fmt_time(times.get("sqlite")),
                      fmt_time(times.get("lmdb")),
                      fmt_time(times.get("pread")) if "pread" in times else "",
                      fmt_ratio(orv, times.get("sqlite")), fmt_ratio(orv, times.get("lmdb")),
                      fmt_memory(times.get("memory"), 0, 1), fmt_memory(times.get("memory"), 2, 3)])
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in table[1:]:
        print("| " + " | ".join(cell.ljust(w) if i < 2 else cell.rjust(w)
                                 for i, (cell, w) in enumerate(zip(row, widths))) + " |")
    print("\nTime per operation (wall clock). n/a: the engine has no such step "
          "(LMDB keeps no index apart from its data). Memory: the benchmark process "
          "(all three stores of that size open) after the orv figure.")
    ldap_table(rows, floors)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "bench/results.json")
