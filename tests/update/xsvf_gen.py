#!/usr/bin/env python3
"""Writes the XSVF streams of the player tests into a folder.

Each case is NAME.xsvf; a case that loads the model device's configuration
also gets NAME.cfg, the configuration bits the device must have received
(in arrival order, packed lowest bit first). The streams are assembled
here from commands, so no opaque stream is kept in the tree.

The model device (src/cardsim/jtag): IR length 6, IDCODE 0x09, CFG_IN
0x05, JSTART 0x0C, STATUS 0x07 (bit 0 DONE), JPROGRAM 0x0B.
"""
import os
import struct
import sys

XCOMPLETE, XTDOMASK, XSIR, XSDR, XRUNTEST = 0, 1, 2, 3, 4
XREPEAT, XSDRSIZE, XSDRTDO, XSETSDRMASKS, XSDRINC = 7, 8, 9, 10, 11
XSDRB, XSDRC, XSDRE, XSDRTDOB, XSDRTDOC, XSDRTDOE = 12, 13, 14, 15, 16, 17
XSTATE, XENDIR, XENDDR, XSIR2, XCOMMENT, XWAIT = 18, 19, 20, 21, 22, 23

IDCODE = 0x13631093
IR_CFG_IN, IR_STATUS, IR_IDCODE, IR_JPROGRAM, IR_JSTART = 0x05, 0x07, 0x09, 0x0B, 0x0C


def be(value, nbytes):
    return value.to_bytes(nbytes, "big")


class Stream:
    def __init__(self):
        self.b = bytearray()
        self.sdr_bytes = 0
        self.config_bits = []

    def raw(self, *bs):
        self.b += bytes(bs)
        return self

    def sir(self, ir, bits=6):
        self.b += bytes([XSIR, bits]) + be(ir, (bits + 7) // 8)
        return self

    def sdrsize(self, bits):
        self.b += bytes([XSDRSIZE]) + struct.pack(">I", bits)
        self.sdr_bits = bits
        self.sdr_bytes = (bits + 7) // 8
        return self

    def tdomask(self, v):
        self.b += bytes([XTDOMASK]) + be(v, self.sdr_bytes)
        return self

    def sdr(self, v, record=False):
        self.b += bytes([XSDR]) + be(v, self.sdr_bytes)
        if record:
            self.record(v)
        return self

    def sdrtdo(self, tdi, expected):
        self.b += bytes([XSDRTDO]) + be(tdi, self.sdr_bytes) + be(expected, self.sdr_bytes)
        return self

    def runtest(self, us):
        self.b += bytes([XRUNTEST]) + struct.pack(">I", us)
        return self

    def repeat(self, n):
        return self.raw(XREPEAT, n)

    def record(self, v):
        # Bits leave from the value's lowest bit upwards.
        self.config_bits += [(v >> i) & 1 for i in range(self.sdr_bits)]

    def complete(self):
        return self.raw(XCOMPLETE)

    def config(self):
        out = bytearray((len(self.config_bits) + 7) // 8)
        for i, bit in enumerate(self.config_bits):
            if bit:
                out[i // 8] |= 1 << (i % 8)
        return bytes(out)


def idcode_check(expected=IDCODE, mask=0xFFFFFFFF):
    return Stream().sir(IR_IDCODE).sdrsize(32).tdomask(mask).sdrtdo(0, expected)


def configure(words, runtest_before_status=0, retries=0):
    s = Stream().repeat(retries).sir(IR_JPROGRAM).sir(IR_CFG_IN).sdrsize(32).tdomask(0)
    for w in words:
        s.sdr(w, record=True)
    s.sir(IR_JSTART).runtest(12).sdr(0).runtest(runtest_before_status)
    s.sir(IR_STATUS).sdrsize(32).tdomask(0x00000001).sdrtdo(0, 1)
    return s


def xsdrinc():
    s = Stream().sir(IR_JPROGRAM).sir(IR_CFG_IN).sdrsize(16).tdomask(0)
    s.b += bytes([XSETSDRMASKS]) + be(0x0100, 2) + be(0x00FF, 2)
    s.b += bytes([XSDRINC]) + be(0x00AA, 2) + bytes([3, 0x11, 0x22, 0x33])
    for v in (0x00AA, 0x0111, 0x0222, 0x0333):
        s.record(v)
    return s


def cases():
    c = {}
    c["complete_only"] = Stream().complete()
    c["reserved5"] = Stream().raw(5)
    c["unknown_24"] = Stream().raw(24)
    c["idcode"] = idcode_check().complete()
    c["idcode_masked"] = idcode_check(IDCODE ^ 0xF0000000, 0x0FFFFFFF).complete()
    c["idcode_mismatch"] = idcode_check(IDCODE ^ 1).complete()
    words = [0xA5A5F00F, 0x01234567, 0x89ABCDEF, 0xFFFF0000]
    c["configure"] = configure(words).complete()
    c["configure_retried"] = configure(words, runtest_before_status=100, retries=3).complete()
    c["configure_exhausted"] = configure(words, runtest_before_status=4000, retries=3).complete()
    c["xsdrinc"] = xsdrinc().complete()
    s = Stream().raw(XENDDR, 1).sir(IR_IDCODE).sdrsize(32).sdr(0).raw(XSTATE, 6).complete()
    c["enddr_pause"] = s
    c["runtest_49"] = Stream().runtest(49).sir(IR_IDCODE).complete()
    c["runtest_50"] = Stream().runtest(50).sir(IR_IDCODE).complete()
    c["sdrsize_56000"] = Stream().sdrsize(56000).complete()
    c["sdrsize_56001"] = Stream().sdrsize(56001).complete()
    c["sir2_overflow"] = Stream().raw(XSIR2, 0xDB, 0x61)  # 56161 bits: 7021 bytes, none follow
    c["long_wait"] = Stream().raw(XWAIT, 1, 1).raw(*struct.pack(">I", 12000000)).complete()
    c["endir_illegal"] = Stream().raw(XENDIR, 2).complete()
    c["state_illegal"] = Stream().raw(XSTATE, 16).complete()
    c["exit2_illegal"] = Stream().raw(XSTATE, 1, XSTATE, 7).complete()
    c["comment"] = Stream().raw(XCOMMENT, *b"generated\0").complete()
    c["comment_unterminated"] = Stream().raw(XCOMMENT, *b"no end")
    c["no_complete"] = idcode_check()
    c["sdrtdo_truncated"] = Stream().sdrsize(32).raw(XSDRTDO, 0, 0, 0, 0, 0x13, 0x63)
    walk = Stream()
    for t in STATE_WALK:
        walk.raw(XSTATE, t)
    c["state_walk"] = walk.complete()
    return c


# Targets of the state-walk case, in order: every state, the exit-2 states
# from their pause states, pause states entered again.
STATE_WALK = [1, 2, 3, 4, 5, 6, 7, 4, 5, 8, 1, 9, 10, 11, 12, 13, 14, 11, 12, 15, 0, 6, 6, 13, 13, 2, 9, 1]


def main():
    out = sys.argv[1]
    for name, s in cases().items():
        with open(os.path.join(out, name + ".xsvf"), "wb") as f:
            f.write(bytes(s.b))
        if s.config_bits:
            with open(os.path.join(out, name + ".cfg"), "wb") as f:
                f.write(s.config())


if __name__ == "__main__":
    main()
