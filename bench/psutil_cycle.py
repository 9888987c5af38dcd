# The same collection as quorvanta-bench, done with psutil: N cycles of the
# dry-run groups (cpu, memory, network, partitions, io, processes, ports,
# temperatures, fans, plus load average and the file-handle figures).
# Each cycle then turns the sample into JSON text and compresses it with gzip,
# as the agent does before it uploads a sample.
# Prints one JSON line with the median CPU and wall time per cycle after the
# first (cpu_ms: the collection alone; json_ms, gzip_ms: the two steps after
# it; cycle_ms: all three), the peak RSS, the RSS and anonymous memory at the
# end (/proc/self/status) and the number of processes.
# Run with Debian's interpreter: /usr/bin/python3 bench/psutil_cycle.py [cycles]
import gzip
import json
import os
import resource
import socket
import statistics
import sys
import time

import psutil

IGNORED_FS = ("squashfs", "cagefs-skeleton", "overlay", "devtmpfs", "tmpfs",
              "loop", "nullfs", "cdfs", "udf", "iso9660")
ATTRS = ["pid", "ppid", "name", "username", "memory_percent", "cpu_percent",
         "cpu_times", "num_threads", "status"]


def kept(p):
    return not ((p.fstype and p.fstype.lower() in IGNORED_FS) or (p.opts and "cdrom" in p.opts.lower()))


def cpu_model():
    model = "-"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":")[1].strip()
    return model


def network():
    out = []
    up = []
    for name, st in psutil.net_if_stats().items():
        if st.isup and name != "lo" and not name.lower().startswith("loopback") and any(
                a.family in (socket.AF_INET, socket.AF_INET6) for a in psutil.net_if_addrs().get(name, [])):
            up.append(name)
    for name, c in psutil.net_io_counters(pernic=True).items():
        if name in up:
            out.append({name: c._asdict()})
    return out


def ports():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        first, last = (int(x) for x in f.read().split())
    out = []
    for c in psutil.net_connections(kind="inet"):
        if not c.laddr:
            continue
        if c.type == socket.SOCK_STREAM and c.status != psutil.CONN_LISTEN:
            continue
        if first <= c.laddr.port <= last:
            continue
        out.append([c.laddr.port, c.family, c.laddr.ip])
    return out


def cycle():
    s = {}
    s["load_average"] = list(os.getloadavg())
    with open("/proc/sys/fs/file-nr") as f:
        nr = f.read().split()
    s["file_handles_used"] = int(nr[0])
    s["file_handles_limit"] = int(nr[2])
    s["cpu"] = [dict(percentage=p, **t._asdict()) for p, t in
                zip(psutil.cpu_percent(percpu=True), psutil.cpu_times_percent(percpu=True))]
    s["cpu_usage"] = [list(t) for t in psutil.cpu_times(percpu=True)]
    s["cpu_model"] = cpu_model()
    s["cpu_count"] = psutil.cpu_count()
    s["memory"] = psutil.virtual_memory()._asdict()
    s["swap"] = psutil.swap_memory()._asdict()
    s["network"] = network()
    s["partitions_metadata"] = [dict(device=p.device, mountpoint=p.mountpoint, fstype=p.fstype, opts=p.opts)
                                for p in psutil.disk_partitions() if kept(p)]
    s["partitions_usage"] = {p.mountpoint: psutil.disk_usage(p.mountpoint)._asdict()
                             for p in psutil.disk_partitions() if kept(p)}
    s["io"] = [{k: v._asdict()} for k, v in psutil.disk_io_counters(perdisk=True).items()]
    s["processes"] = [p.info for p in psutil.process_iter(attrs=ATTRS)]
    s["ports"] = ports()
    s["temperatures"] = {k: [list(x) for x in v] for k, v in psutil.sensors_temperatures().items()}
    s["fans"] = {k: [list(x) for x in v] for k, v in psutil.sensors_fans().items()}
    return s


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    cpu, wall, to_json, to_gzip, whole = [], [], [], [], []
    processes = 0
    for _ in range(cycles):
        c0, w0 = cpu_seconds(), time.monotonic()
        s = cycle()
        c1 = cpu_seconds()
        text = json.dumps(s)
        c2 = cpu_seconds()
        gzip.compress(text.encode("utf-8"), compresslevel=6)
        c3 = cpu_seconds()
        cpu.append(c1 - c0)
        wall.append(time.monotonic() - w0)
        to_json.append(c2 - c1)
        to_gzip.append(c3 - c2)
        whole.append(c3 - c0)
        processes = len(s["processes"])
    steady_cpu = cpu[1:] or cpu
    steady_wall = wall[1:] or wall
    print(json.dumps({
        "cycles": cycles,
        "cpu_ms": statistics.median(steady_cpu) * 1000,
        "wall_ms": statistics.median(steady_wall) * 1000,
        "json_ms": statistics.median(to_json[1:] or to_json) * 1000,
        "gzip_ms": statistics.median(to_gzip[1:] or to_gzip) * 1000,
        "cycle_ms": statistics.median(whole[1:] or whole) * 1000,
        "first_cpu_ms": cpu[0] * 1000,
        "rss_kib": status_kib("VmRSS"),
        "anon_kib": status_kib("RssAnon"),
        "peak_rss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
        "processes": processes,
    }))


if __name__ == "__main__":
    main()
