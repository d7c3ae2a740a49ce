"""huxdrvr: the HUXDRVR driver from Python.

Reads and writes the marker memory of PS4-201-MM1 controllers over a serial
line, through the driver's one entry point as every host does::

    import huxdrvr
    with huxdrvr.connect("ttyUSB0", baud=9600, timeout=1.0) as plc:
        plc.read("MW00040")             # 4660
        plc.write("MB00012.3", 1)

Simulator runs ps4sim, the simulated controller, to try scripts without
hardware. The driver's log lines go to the logger "huxdrvr" (information at
INFO, errors at ERROR). See docs/python.md.
"""

import logging as _logging

from ._types import DriverError, Failed, Gate, LogLine, Refused
from ._huxdrvr import Connection, connect, driver_file, info, parse
from ._simulator import Simulator, SimulatorNotFound, find_ps4sim
from ._config import VERSION as __version__

# Shown as the package's own, where they are defined being no user's concern.
for _public in (Connection, DriverError, Failed, Gate, LogLine, Refused, Simulator, SimulatorNotFound):
    _public.__module__ = "huxdrvr"
del _public

# The driver's lines are the application's to show: nothing is printed
# unless logging is set up.
_logging.getLogger("huxdrvr").addHandler(_logging.NullHandler())

__all__ = [
    "__version__",
    "Connection",
    "DriverError",
    "Failed",
    "Gate",
    "LogLine",
    "Refused",
    "Simulator",
    "SimulatorNotFound",
    "connect",
    "driver_file",
    "find_ps4sim",
    "info",
    "parse",
]
