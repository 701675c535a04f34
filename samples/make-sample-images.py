#!/usr/bin/env python3
"""Writes the sample firmware images of the sample rig's camera (qvr.edge
4.2 USB, camera type 0x1340/0x0002). Run once; the images are kept in git.

Each image carries its version the way the simulated camera reads it back
(sim/camera/version_record.h): the FPGA and EEPROM images hold "QVRV" and a
10-byte version record at content offset 0x100; the microcontroller image
gets its record from the trailer the programmer writes at 0xF7FE0; the clock
register map image starts with its version. The record and the file name
(..._<variant>_Vmm.nn) give the same version.
"""
import struct

def noise(n, seed):
    # xorshift32, like the simulator's sample content
    x = seed & 0xFFFFFFFF
    out = bytearray(n)
    for i in range(n):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = x >> 24
    return out

def record(major, minor, variant):
    return b"QVRV" + struct.pack("<BBHBBBBH", minor, major, variant, 0, 0, 0, 0, 0)

def intel_hex(data):
    lines = []
    for p in range(0, len(data), 16):
        if p % 0x10000 == 0:
            body = bytes([2, 0, 0, 4, p >> 24 & 0xFF, p >> 16 & 0xFF])
            lines.append(":" + body.hex().upper() + "%02X" % (-sum(body) & 0xFF))
        chunk = data[p:p + 16]
        body = bytes([len(chunk), p >> 8 & 0xFF, p & 0xFF, 0]) + chunk
        lines.append(":" + body.hex().upper() + "%02X" % (-sum(body) & 0xFF))
    lines.append(":00000001FF")
    return "\n".join(lines) + "\n"

# FPGA configuration (raw .rpd), 64 KiB.
fpga = noise(0x10000, 0x1340A)
fpga[0x100:0x100 + 14] = record(2, 11, 3)
open("fpga_3_V02.11.rpd", "wb").write(fpga)

# Microcontroller flash (Intel HEX), 24 KiB from buffer position 0.
mcu = noise(0x6000, 0x1340B)
open("mcu_3_V01.08.hex", "w").write(intel_hex(mcu))

# Settings EEPROM (one 16-bit word per line), 8 KiB.
eeprom = noise(0x2000, 0x1340C)
eeprom[0x100:0x100 + 14] = record(1, 3, 3)
words = ["%06X:%04X" % (i // 2, eeprom[i] | eeprom[i + 1] << 8) for i in range(0, len(eeprom), 2)]
open("eeprom_3_V01.03.rom", "w").write("\n".join(words) + "\n")

# Clock generator register map: two profiles.
def profile(out_clock, mhz, regs):
    s = "#Output Clock %d\n# Output Frequency (MHz) = %s\n#REGISTER_MAP\n" % (out_clock, mhz)
    s += "".join("%d,%02Xh\n" % (a, v) for a, v in regs)
    return s + "#END_PROFILE\n"

clock = "# Clock generator profiles of the qvr.edge 4.2 USB\n"
clock += profile(0, "148,500000", [(0, 0x00), (6, 0x08), (27, 0x70), (28, 0x16), (30, 0xB0), (48, 0x3D),
                                   (97, 0x1A), (98, 0x2B), (256 + 31, 0x90)])
clock += profile(1, "74.250000", [(0, 0x00), (6, 0x08), (28, 0x0B), (97, 0x34), (98, 0x56), (256 + 31, 0xC0)])
open("clock_0_V01.01.txt", "w").write(clock)
