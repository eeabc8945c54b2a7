#!/usr/bin/env python3
"""CPU and memory of a program together with every process it started (for cabphone: the web
engine's zygotes, renderer, GPU and utility processes), read from /proc.

  proc_usage.py snapshot <pid>         one JSON line: each process of the tree with its
                                       proportional set size (PSS) and each thread's CPU ticks
  proc_usage.py cpu <before> <after>   CPU between two snapshot files, in % of one core, and
                                       the busiest threads

PSS, not RSS: the web engine's processes share most of their pages, so RSS summed over them
counts the shared libraries several times; PSS charges each shared page to its users in
parts, so the sum is what the program really costs. A sandboxed process's smaps_rollup is
readable by root only (the web engine makes them undumpable); unreadable values are None.
CPU comes from each process's utime + stime (threads that ended included); the per-thread
split is the threads alive at the end.
"""
import json
import os
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def _read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return None


def _stat_fields(text):
    # The name in parentheses may hold blanks and parentheses: split after the last ')'.
    if not text:
        return None
    close = text.rfind(")")
    return text[text.find("(") + 1:close], text[close + 2:].split()


def _ticks(fields):
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15 of stat)


def tree(pid):
    """The pid and all its descendants, parents first."""
    pids, i = [pid], 0
    while i < len(pids):
        task_dir = f"/proc/{pids[i]}/task"
        i += 1
        try:
            tasks = os.listdir(task_dir)
        except OSError:
            continue
        for tid in tasks:
            kids = _read(f"{task_dir}/{tid}/children") or ""
            pids += [int(k) for k in kids.split() if int(k) not in pids]
    return pids


def kind(pid, root, threads, seccomp):
    """What the process is: the program's own name, or the web engine's --type (and utility kind).
    A process forked from a zygote keeps the zygote's command line: the zygotes themselves are
    single-threaded, so a zygote with threads is a renderer (sandboxed) or another child."""
    args = (_read(f"/proc/{pid}/cmdline") or "").split("\0")
    name = os.path.basename(args[0]) if args and args[0] else "?"
    if pid == root:
        return name
    opts = dict(a[2:].split("=", 1) for a in args if a.startswith("--") and "=" in a)
    kind = opts.get("type")
    if not kind:
        return name
    if kind == "zygote" and threads > 1:
        return "renderer" if seccomp == 2 else "zygote child"
    sub = opts.get("utility-sub-type", "").split(".")
    return f"{kind}:{sub[0]}" if kind == "utility" and sub[0] else kind


def exe(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def sharing(pids):
    """Processes outside the tree that run one of its programs (another cabphone, another web
    engine's helpers): they share its pages, so the tree's PSS is lower than it would be alone."""
    mine = set(pids)
    programs = {exe(p) for p in pids} - {None}
    names = {os.path.basename(p) for p in programs}
    others = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) not in mine:
            path = exe(int(entry))
            if path and (path in programs or os.path.basename(path.split(" (deleted)")[0]) in names):
                others.append(int(entry))
    return others


def pss_kb(pid):
    text = _read(f"/proc/{pid}/smaps_rollup")
    for line in (text or "").splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return None


def sandbox(pid):
    """Seccomp mode (2: a filter) and how deep the process's PID namespace is (2: a namespace of
    its own): how the web engine's sandbox shows from outside."""
    seccomp, depth = None, None
    for line in (_read(f"/proc/{pid}/status") or "").splitlines():
        if line.startswith("Seccomp:"):
            seccomp = int(line.split()[1])
        elif line.startswith("NSpid:"):
            depth = len(line.split()) - 1
    return seccomp, depth


def snapshot(root):
    procs = []
    for pid in tree(root):
        parsed = _stat_fields(_read(f"/proc/{pid}/stat"))
        if not parsed:
            continue  # ended meanwhile
        threads = []
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            tids = []
        for tid in tids:
            t = _stat_fields(_read(f"/proc/{pid}/task/{tid}/stat"))
            if t:
                threads.append([int(tid), t[0], _ticks(t[1])])
        seccomp, ns_depth = sandbox(pid)
        procs.append({"pid": pid, "start": int(parsed[1][19]), "kind": kind(pid, root, len(threads), seccomp),
                      "uid": os.stat(f"/proc/{pid}").st_uid if os.path.exists(f"/proc/{pid}") else None,
                      "seccomp": seccomp, "ns_depth": ns_depth,
                      "pss_kb": pss_kb(pid), "ticks": _ticks(parsed[1]), "threads": threads})
    cpu_line = (_read("/proc/stat") or "cpu 0").splitlines()[0].split()[1:]
    cpu = [int(x) for x in cpu_line]
    return {"time": time.monotonic(), "sharing": sharing([p["pid"] for p in procs]),
            "load": (_read("/proc/loadavg") or "? ? ?").split()[:3],
            # whole machine, in ticks: busy (all but idle and iowait) and total
            "machine_busy": sum(cpu) - cpu[3] - (cpu[4] if len(cpu) > 4 else 0), "machine_total": sum(cpu),
            "procs": procs}


def total_pss_kb(snap):
    """PSS of the whole tree, and how many of its processes could not be read."""
    values = [p["pss_kb"] for p in snap["procs"]]
    return sum(v for v in values if v is not None), sum(1 for v in values if v is None)


def cpu(before, after):
    """CPU used between two snapshots of the same tree: % of one core, in total, by process
    kind and by thread (kind, thread name), the busiest first."""
    seconds = after["time"] - before["time"]
    if seconds <= 0:
        raise ValueError("the snapshots are not in order")
    scale = 100.0 / TICKS / seconds
    earlier = {(p["pid"], p["start"]): p for p in before["procs"]}
    total, by_kind, by_thread = 0, {}, {}
    for p in after["procs"]:
        old = earlier.get((p["pid"], p["start"]))
        used = p["ticks"] - (old["ticks"] if old else 0)  # a process started meanwhile: all of it
        total += used
        by_kind[p["kind"]] = by_kind.get(p["kind"], 0) + used
        old_threads = {tid: ticks for tid, _, ticks in (old["threads"] if old else [])}
        for tid, name, ticks in p["threads"]:
            # Threads of one name are summed (the web engine has pools of them).
            key = f"{p['kind']}/{name}"
            by_thread[key] = by_thread.get(key, 0) + ticks - old_threads.get(tid, 0)
    machine = after["machine_total"] - before["machine_total"]
    busy = after["machine_busy"] - before["machine_busy"]
    ordered = lambda d: sorted(((k, v * scale) for k, v in d.items() if v > 0), key=lambda kv: -kv[1])
    return {"seconds": seconds, "percent": total * scale, "by_kind": ordered(by_kind),
            "by_thread": ordered(by_thread),
            # how busy the whole machine was meanwhile, in % of all its cores
            "machine_percent": 100.0 * busy / machine if machine > 0 else None,
            "load": after["load"]}


def main(argv):
    if len(argv) == 3 and argv[1] == "snapshot":
        print(json.dumps(snapshot(int(argv[2]))))
        return 0
    if len(argv) == 4 and argv[1] == "cpu":
        load = lambda path: json.loads(open(path).read().strip().splitlines()[-1])
        r = cpu(load(argv[2]), load(argv[3]))
        print(f"{r['percent']:.2f} % of one core over {r['seconds']:.0f} s "
              f"(machine {r['machine_percent']:.0f} % busy, load {' '.join(r['load'])})")
        for name, pct in r["by_thread"][:12]:
            print(f"  {pct:6.2f} %  {name}")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
