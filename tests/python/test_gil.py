"""A call that waits on the line lets other Python threads run: while one
thread waits two seconds for a late answer, another completes reads on a
second connection. (Labelled timing: it relies on reads taking far less than
two seconds.)"""

import threading

import huxdrvr


def test_a_waiting_call_lets_other_threads_run(simulator):
    slow = simulator({"MW00040": 0x1234}, faults=["3:delay=2000"])
    fast = simulator({"MW00040": 0x4321})
    with huxdrvr.connect(slow.port, timeout=3.0) as a, huxdrvr.connect(fast.port, timeout=1.0) as b:
        started, done, got = threading.Event(), threading.Event(), []

        def wait_for_the_late_answer():
            started.set()
            got.append(a.read("MW00040"))
            done.set()

        t = threading.Thread(target=wait_for_the_late_answer)
        t.start()
        started.wait()
        during = 0
        while not done.is_set():
            assert b.read("MW00040") == 0x4321
            during += not done.is_set()
        t.join()
    assert got == [0x1234]
    # Without the GIL released, at most one read could slip in as the slow one returns.
    assert during >= 10
