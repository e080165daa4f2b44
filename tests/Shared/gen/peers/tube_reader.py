#!/usr/bin/env python3
"""Reads one message from the POSIX queue named by the first argument through
librt (ctypes) and prints its bytes in hex."""
import ctypes
import ctypes.util
import os
import sys


def main():
    rt = ctypes.CDLL(ctypes.util.find_library("rt") or "librt.so.1", use_errno=True)
    rt.mq_open.restype = ctypes.c_int
    rt.mq_open.argtypes = [ctypes.c_char_p, ctypes.c_int]
    rt.mq_receive.restype = ctypes.c_ssize_t
    rt.mq_receive.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_uint)]
    queue = rt.mq_open(sys.argv[1].encode(), os.O_RDONLY)
    if queue < 0:
        print("open failed", ctypes.get_errno())
        return 1
    buffer = ctypes.create_string_buffer(64)
    priority = ctypes.c_uint(0)
    n = rt.mq_receive(queue, buffer, 64, ctypes.byref(priority))
    if n < 0:
        print("receive failed", ctypes.get_errno())
        return 1
    print(buffer.raw[:n].hex(), priority.value)
    return 0


if __name__ == "__main__":
    sys.exit(main())
