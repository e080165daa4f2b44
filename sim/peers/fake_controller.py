"""A fake image-processing controller: a client of the panel's "IpcDash" link.

Events are the panel's standard event: a 4-byte header (16-bit signal, pool id,
reference count) and three 32-bit data words, all little-endian.

  fake_controller.py SIG [WAIT_SIG]   sends SIG, then prints "SIG DATA0 DATA1 DATA2"
                                      for each event until WAIT_SIG arrives
"""
import struct
import sys

import sockbridge

STD_MSG = struct.Struct("<HBBIII")


def std_msg(sig, data0=0, data1=0, data2=0):
    return STD_MSG.pack(sig, 0, 0, data0, data1, data2)


def main(argv):
    sig = int(argv[1], 0)
    wait_sig = int(argv[2], 0) if len(argv) > 2 else None
    sock = sockbridge.connect("IpcDash", timeout=20)
    sockbridge.send_message(sock, std_msg(sig))
    while wait_sig is not None:
        data = sockbridge.recv_message(sock)
        if data is None:
            return 1
        if len(data) < STD_MSG.size:
            continue
        got, _, _, d0, d1, d2 = STD_MSG.unpack(data[:STD_MSG.size])
        print(got, d0, d1, d2, flush=True)
        if got == wait_sig:
            break
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
