"""ioboard_sim: the simulated ioboard in Python tests.

    import ioboard_sim

    with ioboard_sim.Sim() as sim:          # ioboard-sim on free ports in a temporary root
        sim.di[3] = True                    # DI3 on, through the control interface
        sim.adc[1].milliamps = 12.0         # AI1's loop current
        sim.wait_register(30023, 1)         # until a Modbus master reads DI3 on
        assert sim.read(30001) == 30000     # AI1 scaled, over Modbus TCP

Sim runs `ioboard-sim` from PATH, or the program that $IOBOARD_SIM or Sim(executable=...) names;
from a source tree it also finds the tree's own build (see find_program). Under pytest the
`ioboard_sim` and `ioboard_sim_factory` fixtures give started sims and check their stop (see
ioboard_sim.pytest_plugin). Every error the package raises is an IoboardSimError. Nothing beyond
the standard library is needed.
"""

from .control import ControlClient, ControlError
from .errors import IoboardSimError
from .events import EventStream
from .modbus import (ExceptionReply, ModbusClient, ModbusError, ModbusException, ModbusTimeout, table_of_reference,
                     tls_context)
from .process import SimDiedError, SimError, SimStartError, SimStopError
from .scenario import ScenarioError, ScenarioFailed
from .sim import Sim
from .waiting import WaitTimeout, wait_until

__all__ = [
    "ControlClient", "ControlError", "EventStream", "ExceptionReply", "IoboardSimError", "ModbusClient",
    "ModbusError", "ModbusException", "ModbusTimeout", "ScenarioError", "ScenarioFailed", "Sim", "SimDiedError",
    "SimError", "SimStartError", "SimStopError", "WaitTimeout", "table_of_reference", "tls_context", "wait_until",
]
