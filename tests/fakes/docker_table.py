#!/usr/bin/env python3
"""Reads and writes the agent's container table the way the tests need it, through
the memory of an agent process (root reads and writes it by /proc/PID/mem): the table
is the process's shared anonymous mapping of its size in pages.

    docker_table.py add PID NAME...   append records, as the parent adds a container
    docker_table.py corrupt PID       overwrite every byte that a reader could trust
    docker_table.py show PID          count, then one line per record: name state cpu ip

Layout: count (uint16) at 0, then 100 records of 304 bytes from offset 16: name
char[256], ip char[16], running int32, state int32, cpu_usage double."""

import struct
import sys

SIZE = 30416
RECORD = 304
PAGE = 4096


class Table:
    """The table's bytes in process PID; a write goes to every process that shares it."""

    def __init__(self, pid):
        want = -(-SIZE // PAGE) * PAGE
        found = []
        with open("/proc/%d/maps" % pid) as maps:
            for line in maps:
                f = line.split()
                lo, hi = (int(x, 16) for x in f[0].split("-"))
                if f[1] == "rw-s" and hi - lo == want and line.rstrip().endswith("/dev/zero (deleted)"):
                    found.append(lo)
        if len(found) != 1:
            sys.exit("process %d: %d shared mappings of the table's size" % (pid, len(found)))
        self.addr = found[0]
        self.mem = open("/proc/%d/mem" % pid, "r+b", buffering=0)
        self.mem.seek(self.addr)
        self.data = bytearray(self.mem.read(SIZE))

    def save(self):
        self.mem.seek(self.addr)
        self.mem.write(bytes(self.data))


def record(i):
    return 16 + i * RECORD


def add(mem, names):
    count = struct.unpack_from("<H", mem, 0)[0]
    for name in names:
        at = record(count)
        raw = name.encode()[:255]
        mem[at:at + RECORD] = raw + b"\0" * (RECORD - len(raw))
        struct.pack_into("<ii", mem, at + 272, 0, 5)
        count += 1
    struct.pack_into("<H", mem, 0, count)


def corrupt(mem):
    struct.pack_into("<H", mem, 0, 65535)
    for i in range(100):
        at = record(i)
        mem[at:at + 256] = (b"%c" % (65 + i % 26)) * 128 + b"\xff\xfe" * 64  # no terminator, no UTF-8
        mem[at + 256:at + 272] = b"9" * 16
        struct.pack_into("<iid", mem, at + 272, -7, 77 + i, float("nan") if i % 2 else -1e308 * 10)


def show(mem):
    count = struct.unpack_from("<H", mem, 0)[0]
    print(count)
    for i in range(min(count, 100)):
        at = record(i)
        name = bytes(mem[at:at + 256]).split(b"\0")[0].decode(errors="replace")
        ip = bytes(mem[at + 256:at + 272]).split(b"\0")[0].decode(errors="replace")
        running, state, cpu = struct.unpack_from("<iid", mem, at + 272)
        print(name, state, cpu, ip or "-")


def main():
    cmd, pid = sys.argv[1], int(sys.argv[2])
    if cmd not in ("add", "corrupt", "show"):
        sys.exit(__doc__)
    table = Table(pid)
    if cmd == "add":
        add(table.data, sys.argv[3:])
    elif cmd == "corrupt":
        corrupt(table.data)
    else:
        show(table.data)
        return
    table.save()


if __name__ == "__main__":
    main()
