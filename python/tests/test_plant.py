"""Each plant accessor against the real ioboard-sim, checked where a master sees it: over Modbus TCP."""

import struct

import pytest

from ioboard_sim import ControlError

REF_AI = 30001  # AI1..AI8 scaled, 2500 per mA under the default calibration
REF_AI_RAW = 30011
REF_DI = 30021
REF_TEMPERATURE = 30071
REF_COUNTER_TOTAL = 30085
REF_CAN3_INPUTS = 30209
REF_VOLTAGE_A = 40041
REF_CURRENT_A = 40047


def as_float(words):
    """A float of the map: two registers, low word first."""
    return struct.unpack(">f", struct.pack(">HH", words[1], words[0]))[0]


def as_u32(words):
    return words[1] << 16 | words[0]


def test_digital_inputs_reach_the_map(ioboard_sim):
    sim = ioboard_sim
    for number in (1, 5, 12):
        sim.di[number] = True
        assert sim.di[number] is True
        sim.wait_register(REF_DI + number - 1, 1)
    assert sim.read(REF_DI, 12) == [1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1]
    sim.di[5] = False
    sim.wait_register(REF_DI, [1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1], count=12)
    sim.di.set_all([0, 1] * 6)
    assert sim.di.all() == [False, True] * 6
    sim.wait_register(REF_DI, [0, 1] * 6, count=12)
    for number in (0, 13, True):
        with pytest.raises(IndexError):
            sim.di[number] = True


def test_analog_inputs_by_count_and_by_loop_current(ioboard_sim):
    sim = ioboard_sim
    sim.adc[2].count = 20000
    assert sim.adc[2].count == 20000
    sim.wait_register(REF_AI_RAW + 1, 20000)
    # 4..20 mA scale to 10000..50000; the model's count steps give a little less than 0.1 % off.
    for milliamps, scaled in ((12.0, 30000), (20.0, 50000), (4.0, 10000)):
        sim.adc[1].milliamps = milliamps
        assert sim.adc[1].milliamps == pytest.approx(milliamps, abs=0.01)
        sim.wait_register(REF_AI, lambda v: abs(v - scaled) <= scaled * 0.01)
    sim.adc.set_counts([11000 + i for i in range(8)])
    assert sim.adc.counts() == [11000 + i for i in range(8)]
    sim.wait_register(REF_AI_RAW, [11000 + i for i in range(8)], count=8)
    with pytest.raises(IndexError):
        sim.adc[9]
    with pytest.raises(ControlError) as refused:
        sim.adc[1].count = 70000
    assert refused.value.status == 400 and "65535" in refused.value.message


def test_mains_voltage_and_current(ioboard_sim):
    sim = ioboard_sim
    shown = sim.mains(voltage=231, current=2.5)
    assert [shown["phases"][p]["voltage"] for p in "abc"] == [231, 231, 231]
    sim.wait_register(REF_VOLTAGE_A, lambda w: all(abs(as_float(w[i:i + 2]) - 231) < 0.5 for i in (0, 2, 4)),
                      count=6)
    sim.wait_register(REF_CURRENT_A, lambda w: abs(as_float(w) - 2.5) < 0.05, count=2)
    sim.mains(phases={"b": {"voltage": 210}})
    words = sim.wait_register(REF_VOLTAGE_A, lambda w: abs(as_float(w[2:4]) - 210) < 0.5, count=6)
    assert as_float(words[0:2]) == pytest.approx(231, abs=0.5)
    assert sim.mains()["phases"]["b"]["voltage"] == 210
    with pytest.raises(ControlError):
        sim.mains(voltage=1000)


def test_temperature(ioboard_sim):
    ioboard_sim.temperature(celsius=31.5)
    assert ioboard_sim.temperature()["celsius"] == 31.5
    ioboard_sim.wait_register(REF_TEMPERATURE, lambda w: abs(as_float(w) - 31.5) <= 0.5, count=2)


def test_pulse_counters(ioboard_sim):
    sim = ioboard_sim
    sim.counters[1] = 1000
    assert sim.counters[1] == 1000
    assert sim.counters.add(1, 25) == 1025
    sim.wait_register(REF_COUNTER_TOTAL, lambda w: as_u32(w) == 1025, count=2)


def test_a_coil_written_over_modbus_drives_its_output(ioboard_sim):
    sim = ioboard_sim
    sim.write(5, 1)
    sim.wait(lambda: sim.do[5] is True, what="DO5 on")
    sim.write(5, 0)
    sim.wait(lambda: sim.do[5] is False, what="DO5 off")


def test_can_node_points_and_silence(ioboard_sim):
    sim = ioboard_sim
    node = sim.can_node(3)
    first = [31, 32, 33, 34, 35, 36, 37, 38]
    node.set(input_registers=first)
    sim.wait_register(REF_CAN3_INPUTS, first, count=8)
    node.set(address=6, input_registers=[7, 8])
    sim.wait_register(REF_CAN3_INPUTS, first[:6] + [7, 8], count=8)

    node.silent = True
    assert node.silent is True
    node.set(input_registers=[9] * 8)
    # Polled twice while silent (a read request to node 3 is a 6-byte frame with its number for
    # identifier), the node answers nothing and the map keeps what it had.
    since = sim.get("/api/can/frames?limit=1")["last"]

    def reads_of_node_3():
        frames = sim.get(f"/api/can/frames?since={since}&limit=1000")["frames"]
        return [f for f in frames if f["id"] == 3 and f["dlc"] == 6]

    sim.wait(lambda: len(reads_of_node_3()) >= 2, what="two polls of node 3")
    assert sim.read(REF_CAN3_INPUTS, 8) == first[:6] + [7, 8]
    node.silent = False
    sim.wait_register(REF_CAN3_INPUTS, [9] * 8, count=8)

    for fault, value in (("delay_ms", 40), ("bad_crc", True)):
        setattr(node, fault, value)
        assert getattr(node, fault) == value
    node.delay_ms, node.bad_crc = 0, False
    with pytest.raises(IndexError):
        sim.can_node(4)
    with pytest.raises(TypeError):
        node.set(registers=[1])


def test_serial_faults_and_the_radio_module(ioboard_sim):
    sim = ioboard_sim
    armed = sim.serial_faults("rs485-2", drop_replies=2)
    assert armed["armed"]["drop_replies"] == 2
    assert sim.serial_faults("rs485-2")["armed"]["drop_replies"] == 0
    assert sim.zigbee(reply_delay_ms=40)["reply_delay_ms"] == 40
    with pytest.raises(ControlError) as refused:
        sim.serial_faults("rs485-9", drop_replies=1)
    assert refused.value.status == 404


def test_the_accessors_show_the_plant_in_their_repr(ioboard_sim):
    sim = ioboard_sim
    sim.di[7] = True  # DI1..DI4 would count pulses too
    sim.di[9] = True
    sim.adc[2].count = 20000
    sim.can_node(3).silent = True
    sim.counters[2] = 100
    assert repr(sim.di) == "<DI1..DI12: on: DI7, DI9>"
    assert repr(sim.adc[2]).startswith("<AI2: count 20000, ")
    assert "20000" in repr(sim.adc)
    assert repr(sim.can_node(3)) == "<CAN node 3: silent>"
    assert repr(sim.can_node(1)) == "<CAN node 1: answering>"
    assert repr(sim.counters) == "<pulse counters 1..4: 0, 100, 0, 0>"
    sim.modbus.write_coil(4, True)  # DO5
    sim.wait(lambda: sim.do[5])
    assert "on: DO5" in repr(sim.do)
    # Once the sim is gone a repr still answers, with why it cannot say more.
    sim.stop()
    assert repr(sim.di).startswith("<DI1..DI12: unknown, GET /api/dido: no answer from ")
