#!/usr/bin/env python3
"""The Docker Engine's own CPU figures for one container, from a statistics stream
of this script's own:

    engine_figures.py SOCKET NAME OUT

Every object that holds a previous sample adds one line to OUT, the figure that
`docker stats` shows for it: (total_usage - previous total_usage) / (system_cpu_usage
- previous system_cpu_usage) * online_cpus * 100. The Engine samples a container once
for all the streams open on it, so every figure the agent reports from its own
stream is among these. Ends with the stream."""

import json
import socket
import sys


def figure(obj):
    cur, pre = obj.get("cpu_stats", {}), obj.get("precpu_stats", {})
    if "system_cpu_usage" not in pre or "system_cpu_usage" not in cur:
        return None  # the first object, or a container that does not run
    d_sys = cur["system_cpu_usage"] - pre["system_cpu_usage"]
    d_cpu = cur["cpu_usage"]["total_usage"] - pre["cpu_usage"]["total_usage"]
    ncpu = cur.get("online_cpus") or len(cur["cpu_usage"].get("percpu_usage") or [])
    if d_sys <= 0:
        return None
    return d_cpu / d_sys * ncpu * 100.0


def main():
    path, name, out = sys.argv[1:4]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(b"GET /containers/%s/stats?stream=true HTTP/1.0\r\n\r\n" % name.encode())
    buf, head = b"", True
    with open(out, "a") as f:
        while True:
            data = s.recv(65536)
            if not data:
                return
            buf += data
            if head:
                if b"\r\n\r\n" not in buf:
                    continue
                status, buf = buf.split(b"\r\n\r\n", 1)
                if b" 200 " not in status.split(b"\r\n")[0]:
                    sys.exit("stream refused: %r" % status)
                head = False
            *lines, buf = buf.split(b"\n")
            for line in lines:
                if line.strip():
                    value = figure(json.loads(line))
                    if value is not None:
                        print(repr(value), file=f, flush=True)


if __name__ == "__main__":
    main()
