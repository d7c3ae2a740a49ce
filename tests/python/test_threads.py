"""Connections used from several threads at once: two connections on two
threads, one connection shared by threads, and each call's log lines kept
apart by the thread that made it."""

import threading

import huxdrvr
from conftest import FAST

ROUNDS = 200


def run_threads(*targets):
    """Runs the targets on threads started together; re-raises the first error."""
    start = threading.Barrier(len(targets))
    errors = []

    def wrap(target):
        try:
            start.wait(timeout=10)
            target()
        except BaseException as e:  # noqa: BLE001 - handed to the test's thread
            errors.append(e)

    threads = [threading.Thread(target=wrap, args=(t,)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
        assert not t.is_alive()
    if errors:
        raise errors[0]


def test_two_connections_from_two_threads(simulator):
    sims = [simulator({"MW00040": 0x1111 * (i + 1), "MB00012": 0x10 + i}) for i in range(2)]
    plcs = [huxdrvr.connect(sim.port, timeout=FAST) for sim in sims]

    def work(i):
        plc = plcs[i]
        for n in range(ROUNDS):
            assert plc.read("MW00040") == 0x1111 * (i + 1)
            plc.write("MW00100", n * 2 + i)
            assert plc.read("MW00100") == n * 2 + i
            assert plc.read_block("MB00012", 1) == bytes([0x10 + i])

    run_threads(lambda: work(0), lambda: work(1))
    for plc in plcs:
        plc.close()
    for i, sim in enumerate(sims):
        sim.stop()
        assert sim.peek("MW00100") == (ROUNDS - 1) * 2 + i


def test_one_connection_shared_by_threads(simulator):
    sim = simulator({"MW00040": 0x1234, "MW00042": 0xBEEF})
    with huxdrvr.connect(sim.port, timeout=FAST) as plc:

        def reader(gate, value):
            def work():
                for _ in range(ROUNDS):
                    assert plc.read(gate) == value

            return work

        run_threads(reader("MW00040", 0x1234), reader("MW00042", 0xBEEF), reader("MW00040", 0x1234))


def test_log_lines_stay_with_the_calling_thread(simulator):
    # Both threads are refused over and over at the same time; each error
    # carries its own call's lines only.
    sims = [simulator(), simulator()]
    plcs = [huxdrvr.connect(sim.port, timeout=FAST) for sim in sims]
    seen = [[], []]

    def work(i):
        gate = f"MB0409{6 + i}"
        for _ in range(ROUNDS):
            try:
                plcs[i].read(gate)
            except huxdrvr.Refused as e:
                seen[i].append([line.text for line in e.log])

    run_threads(lambda: work(0), lambda: work(1))
    for plc in plcs:
        plc.close()
    for i in range(2):
        assert len(seen[i]) == ROUNDS
        expected = [
            f"HUXDR> DoRead() read out of marker address space 'MB0409{6 + i}'",
            "HUXDR> SingleRead() , ret val is 1",
        ]
        assert all(lines == expected for lines in seen[i])
