#!/usr/bin/python3
"""A Modbus TCP client for the gateway's tests, on pymodbus.

    mbclient.py PORT UNIT OP ARGS [, OP ARGS]...

One output line per operation:
    rh|ri|rc|rd ADDR N     read holding/input registers, coils, discrete inputs:
                           the values, or "exception N"
    wr ADDR V              write one register (function 6): "ok" or "exception N"
    wrs ADDR V...          write registers (function 16)
    wc ADDR 0|1            write one coil (function 5)
    wcs ADDR B...          write coils (function 15)
    rw ADDR N              read/write registers (function 23, not served)
    rdi CODE OBJECT        read device identification (function 43/14, not served):
                           "ok" or "exception N"
    stress CLIENTS REQUESTS ADDR V...
                           CLIENTS connections at once, each reading len(V)
                           holding registers from ADDR REQUESTS times:
                           "answers A wrong W lost L"
"""
import sys
import threading

from pymodbus.client import ModbusTcpClient
from pymodbus.mei_message import ReadDeviceInformationRequest


def outcome(response, values=None):
    if response.isError():
        code = getattr(response, "exception_code", None)
        return "exception %d" % code if code is not None else "error %s" % response
    if values is None:
        return "ok"
    return " ".join(str(int(v)) for v in values(response))


def run(client, unit, op, args):
    a = [int(x, 0) for x in args]
    try:
        if op in ("rh", "ri"):
            call = client.read_holding_registers if op == "rh" else client.read_input_registers
            return outcome(call(a[0], a[1], slave=unit), lambda r: r.registers)
        if op in ("rc", "rd"):
            call = client.read_coils if op == "rc" else client.read_discrete_inputs
            return outcome(call(a[0], a[1], slave=unit), lambda r: r.bits[: a[1]])
        if op == "wr":
            return outcome(client.write_register(a[0], a[1], slave=unit))
        if op == "wrs":
            return outcome(client.write_registers(a[0], a[1:], slave=unit))
        if op == "wc":
            return outcome(client.write_coil(a[0], bool(a[1]), slave=unit))
        if op == "wcs":
            return outcome(client.write_coils(a[0], [bool(b) for b in a[1:]], slave=unit))
        if op == "rw":
            return outcome(client.readwrite_registers(read_address=a[0], read_count=a[1],
                                                      write_address=a[0], write_registers=[0],
                                                      slave=unit))
        if op == "rdi":
            return outcome(client.execute(ReadDeviceInformationRequest(read_code=a[0], object_id=a[1],
                                                                       unit=unit)))
    except Exception as e:  # a lost answer or a closed connection
        return "error %s" % type(e).__name__
    return "error unknown operation %s" % op


def stress(port, unit, clients, requests, address, expected):
    counts = {"answers": 0, "wrong": 0, "lost": 0}
    lock = threading.Lock()

    def one():
        client = ModbusTcpClient("127.0.0.1", port=port, timeout=10)
        client.connect()
        answers = wrong = lost = 0
        for _ in range(requests):
            try:
                r = client.read_holding_registers(address, len(expected), slave=unit)
            except Exception:
                lost += 1
                continue
            if r.isError():
                wrong += 1
            else:
                answers += 1
                if list(r.registers) != expected:
                    wrong += 1
        client.close()
        with lock:
            counts["answers"] += answers
            counts["wrong"] += wrong
            counts["lost"] += lost

    threads = [threading.Thread(target=one) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return "answers %d wrong %d lost %d" % (counts["answers"], counts["wrong"], counts["lost"])


def main():
    port, unit = int(sys.argv[1]), int(sys.argv[2])
    ops, current = [], []
    for word in sys.argv[3:]:
        if word == ",":
            ops.append(current)
            current = []
        else:
            current.append(word)
    ops.append(current)
    if ops[0] and ops[0][0] == "stress":
        a = [int(x, 0) for x in ops[0][1:]]
        print(stress(port, unit, a[0], a[1], a[2], a[3:]))
        return
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=10)
    if not client.connect():
        print("error cannot connect")
        return
    for op in ops:
        print(run(client, unit, op[0], op[1:]), flush=True)
    client.close()


main()
