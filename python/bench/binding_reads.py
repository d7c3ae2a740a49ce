#!/usr/bin/python3
"""Single reads per second through the Python binding, against the client
library called from C++, on the same simulated line in one run.

One ps4sim, unpaced, serves both sides in turn. Both run in this process:
the binding's reads from a Python loop, the C++ side's in a loop inside
libhux_client_loop.so (loaded with ctypes, built with the project), so that
the two differ by the binding alone and not by how the system schedules two
programs. Each round one side connects, reads GATE --reads times (timed: the
reads alone) and closes, then the other; the order alternates from round to
round, so that whatever else the machine does falls on both alike.

Reported: each side's rate (median over the rounds), and the binding's cost,
per round (C++ rate / binding rate - 1) and per read in microseconds, as the
median and quartiles over the rounds. The goal: the binding costs at most 10 %.

usage (from a build):
  PYTHONPATH=build/default/python /usr/bin/python3 python/bench/binding_reads.py [--rounds 100] [--reads 300]
"""

import argparse
import ctypes
import os
import statistics
import sys
import time

import huxdrvr

GOAL = 0.10


def binding_reads(port: str, gate: str, reads: int) -> float:
    with huxdrvr.connect(port) as plc:
        for _ in range(20):
            plc.read(gate)
        read = plc.read
        start = time.perf_counter()
        for _ in range(reads):
            read(gate)
        return time.perf_counter() - start


def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return q[0], statistics.median(values), q[2]


def main() -> int:
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(huxdrvr.__file__))))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--reads", type=int, default=300, help="timed reads per side and round")
    parser.add_argument("--gate", default="MW00040")
    parser.add_argument("--loop", default=os.path.join(build, "lib", "libhux_client_loop.so"),
                        help="the C++ side (default: the build's libhux_client_loop.so)")
    args = parser.parse_args()
    if not os.path.exists(args.loop):
        print(f"no {args.loop}: build the target hux_client_loop", file=sys.stderr)
        return 1
    loop = ctypes.CDLL(args.loop)
    loop.hux_client_reads.restype = ctypes.c_double
    loop.hux_client_reads.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_long]

    def cpp_reads(port: str, gate: str, reads: int) -> float:
        took = loop.hux_client_reads(port.encode(), gate.encode(), reads)
        if took < 0:
            raise RuntimeError(f"the C++ side failed ({took:.0f})")
        return took

    rates = {"binding": [], "c++": []}
    costs, per_read = [], []
    with huxdrvr.Simulator(memory={args.gate: 0x1234}) as sim:
        print(f"ps4sim on {sim.path}, unpaced; {args.rounds} rounds of {args.reads} reads of {args.gate} a side")
        print(f"driver {huxdrvr.driver_file()}")
        for r in range(args.rounds):
            took = {}
            for side in (["binding", "c++"] if r % 2 == 0 else ["c++", "binding"]):
                reads = binding_reads if side == "binding" else cpp_reads
                took[side] = reads(sim.port, args.gate, args.reads)
            for side in rates:
                rates[side].append(args.reads / took[side])
            costs.append(took["binding"] / took["c++"] - 1)
            per_read.append((took["binding"] - took["c++"]) / args.reads * 1e6)
            print(f"round {r + 1:2}: binding {rates['binding'][-1]:8.0f}/s   c++ {rates['c++'][-1]:8.0f}/s   "
                  f"cost {costs[-1] * 100:+6.1f} %")

    b, c = statistics.median(rates["binding"]), statistics.median(rates["c++"])
    low, cost, high = quartiles(costs)
    us_low, us, us_high = quartiles(per_read)
    print(f"median: binding {b:.0f} reads/s, c++ {c:.0f} reads/s")
    print(f"binding cost per round: median {cost * 100:+.1f} % (quartiles {low * 100:+.1f} % .. {high * 100:+.1f} %), "
          f"{us:+.2f} us a read ({us_low:+.2f} .. {us_high:+.2f})")
    print(f"goal: at most {GOAL * 100:.0f} %: {'met' if cost <= GOAL else 'MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
