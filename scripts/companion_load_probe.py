#!/usr/bin/env python3
"""Hostile local load against a running cabphone's page server, with its memory read from /proc.

    companion_load_probe.py PORT PID [SLOW_CONNECTIONS]

1. Rest: the PSS of cabphone and of its web engine helpers, and cabphone's own RSS and PSS.
2. Hundreds of slow connections, each trickling its head a byte a second; meanwhile a normal
   request every half second must be answered 200 and cabphone must stay alive.
3. A burst of 20 bodies at the 16 MiB cap (4 at a time, the body budget's worth); then cabphone's
   memory is read every half second for 5 s and must come back near its rest.
Exit status 0 when every check held.
"""
import os
import socket
import sys
import threading
import time

MiB = 1024 * 1024


def tree(pid):
    """pid and every descendant of it."""
    children = {}
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        children.setdefault(ppid, []).append(int(p))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def rollup(pid, key):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def memory(pid):
    return {"pss_tree": sum(rollup(p, "Pss") for p in tree(pid)), "pss": rollup(pid, "Pss"), "rss": rollup(pid, "Rss")}


def show(name, m):
    print(f"{name:<34}: cabphone RSS {m['rss'] / MiB:7.1f} MiB, PSS {m['pss'] / MiB:7.1f} MiB; "
          f"with web engine helpers PSS {m['pss_tree'] / MiB:7.1f} MiB", flush=True)


def request(port, raw, timeout=5.0):
    """The status of the answer to `raw`, or 0."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(raw)
            got = b""
            while b"\r\n\r\n" not in got:
                part = s.recv(65536)
                if not part:
                    break
                got += part
            return int(got[9:12]) if got.startswith(b"HTTP/1.") else 0
    except (OSError, ValueError):
        return 0


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def main():
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    slow = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    host = f"Host: 127.0.0.1:{port}\r\n".encode()
    normal = b"GET /api/telemetry HTTP/1.1\r\n" + host + b"\r\n"
    ok = True

    rest = memory(pid)
    show("at rest", rest)
    threads_before = len(os.listdir(f"/proc/{pid}/task"))

    # Slow connections: a head that never ends, a byte a second.
    conns = []
    for _ in range(slow):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.setblocking(False)
            s.send(b"GET /index.html HTTP/1.1\r\n")
            conns.append(s)
        except OSError:
            pass
    print(f"slow connections opened            : {len(conns)}", flush=True)
    answered = failed = 0
    most_threads = threads_before
    end = time.monotonic() + 15
    while time.monotonic() < end and alive(pid):
        for s in conns:
            try:
                s.send(b"X")
            except OSError:
                pass
        for _ in range(2):
            if request(port, normal) == 200:
                answered += 1
            else:
                failed += 1
            try:
                most_threads = max(most_threads, len(os.listdir(f"/proc/{pid}/task")))
            except OSError:
                pass
            time.sleep(0.5)
    for s in conns:
        s.close()
    print(f"normal requests during the load    : {answered} answered 200, {failed} not", flush=True)
    print(f"cabphone threads before / at most  : {threads_before} / {most_threads}", flush=True)
    if not alive(pid):
        print("FAIL: cabphone ended under the slow connections")
        return 1
    ok &= failed == 0 and answered > 0

    # A burst of bodies at the cap.
    pad = 16 * MiB - 64
    body = b'{"q": "salut", "pad": "' + b"a" * pad + b'"}'
    head = b"POST /api/siri HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\nContent-Length: " + \
        str(len(body)).encode() + b"\r\n\r\n"
    statuses = []
    lock = threading.Lock()

    def post_bodies(n):
        for _ in range(n):
            st = request(port, head + body, timeout=60)
            with lock:
                statuses.append(st)

    workers = [threading.Thread(target=post_bodies, args=(5,)) for _ in range(4)]
    t0 = time.monotonic()
    for w in workers:
        w.start()
    peak = rest
    while any(w.is_alive() for w in workers):
        m = memory(pid)
        if m["rss"] > peak["rss"]:
            peak = m
        time.sleep(0.1)
    for w in workers:
        w.join()
    print(f"burst of 20 bodies of {len(body) / MiB:.1f} MiB      : statuses {sorted(set(statuses))}, "
          f"{time.monotonic() - t0:.1f} s", flush=True)
    show("highest during the burst", peak)
    after = None
    for i in range(10):
        time.sleep(0.5)
        after = memory(pid)
    show("5 s after the burst", after)
    ok &= all(s == 200 for s in statuses) and alive(pid)
    ok &= after["rss"] <= rest["rss"] + 64 * MiB
    print(f"request after the burst            : {request(port, normal)}")
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
