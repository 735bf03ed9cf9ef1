"""Reads holding 40081..40086 and writes 40300 over Modbus/TCP Security, with Debian's pymodbus.
Usage: python3 secure_master.py HOST PORT CA CERTIFICATE KEY"""
import ssl
import sys

from pymodbus.client import ModbusTlsClient
from pymodbus.transaction import ModbusSocketFramer


class SecureMaster(ModbusTlsClient):
    """pymodbus's TLS client with the MBAP header that port 802 carries."""

    def __init__(self, host, port, ca, certificate, key):
        context = ssl.create_default_context(cafile=ca)  # checks the board's name or address
        context.load_cert_chain(certificate, key)
        super().__init__(host, port=port, sslctx=context, framer=ModbusSocketFramer, timeout=5)

    def recv(self, size):
        # Through TLS, blocking up to the time-out: select() sees neither the bytes TLS holds
        # already nor the records that carry none.
        data = b""
        while len(data) < (size or 1):
            piece = self.socket.recv((size or 4096) - len(data))
            if not piece:
                break
            data += piece
        return data


host, port, ca, certificate, key = sys.argv[1], int(sys.argv[2]), *sys.argv[3:6]
master = SecureMaster(host, port, ca, certificate, key)
if not master.connect():
    sys.exit(f"no TLS connection to {host}:{port}")
print("40081..40086:", master.read_holding_registers(80, 6, slave=1).registers)
reply = master.write_register(299, 5, slave=1)  # holding register 40300
print("write 40300:", f"refused, exception {reply.exception_code:02d}" if reply.isError() else "done")
master.close()
