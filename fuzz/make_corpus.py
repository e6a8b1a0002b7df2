#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets: valid datagrams as the layer sends them.

    python3 fuzz/make_corpus.py     (rewrites fuzz/corpus/)
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ONES = 0xFFFFFFFF
CLIENT, SERVER = 4321, 1234


def pdu(sp, dp, seq, ack_num, syn, ack, fin, payload=b""):
    return struct.pack("<HHIIBBB", sp, dp, seq, ack_num, syn, ack, fin) + payload


SYN = pdu(CLIENT, SERVER, 0, ONES, 1, 0, 0)
SYN_ACK = pdu(SERVER, CLIENT, 0, 0, 1, 1, 0)
ACK = pdu(CLIENT, SERVER, ONES, 0, 0, 1, 0)
DATA0 = pdu(CLIENT, SERVER, 0, ONES, 0, 0, 0, b"hi\n\x00")
DATA1 = pdu(CLIENT, SERVER, 1, ONES, 0, 0, 0, b"second line\n\x00")
FIN = pdu(CLIENT, SERVER, 0, ONES, 0, 0, 1)
FIN_ACK = pdu(SERVER, CLIENT, 0, 1, 0, 1, 1)


def room(n):
    return bytes([n]) if n < 0x80 else b"\x80" + struct.pack("<H", n)


def framed(d):
    """A datagram as the dispatcher target reads it: header, 2-byte size, payload."""
    return d[:15] + struct.pack("<H", len(d) - 15) + d[15:]


def sock(state, own, peer, loc=0, dist=0, bits=0):
    return struct.pack("<BHHbbB", state, own, peer, loc, dist, bits)


IDLE, CLOSED, SYN_SENT, SYN_RECEIVED, ESTABLISHED, CLOSING, ACCEPTING, WAITING = range(8)

decode = {
    "syn": room(0) + SYN,
    "syn_ack": room(0) + SYN_ACK,
    "ack": room(0) + ACK,
    "data": room(1485) + DATA0,
    "data_cut": room(2) + DATA1,
    "fin": room(0) + FIN,
    "fin_ack": room(0) + FIN_ACK,
}

dispatch = {
    # level 4, one socket waiting in accept: a whole connection from SYN to the last ACK
    "connection": bytes([4, 0]) + sock(ACCEPTING, SERVER, 0)
    + b"".join(framed(d) for d in (SYN, SYN, ACK, DATA0, DATA0, DATA1, FIN, FIN, ACK)),
    # two sockets on one port, an open connection, one PDU for no socket
    "established": bytes([4, 1]) + sock(ESTABLISHED, SERVER, CLIENT) + sock(ESTABLISHED, SERVER, CLIENT)
    + framed(DATA0) + framed(pdu(CLIENT, 999, 0, ONES, 0, 0, 0, b"x")) + framed(DATA1) + framed(FIN),
    # level 1: every payload is queued as it comes
    "level1": bytes([1, 0]) + sock(WAITING, SERVER, 0) + framed(SYN) + framed(DATA0),
    # debug off, a socket in each state the dispatcher leaves alone
    "quiet": bytes([0x84, 3]) + sock(CLOSED, SERVER, CLIENT) + sock(SYN_SENT, SERVER, CLIENT)
    + sock(WAITING, SERVER, CLIENT) + sock(CLOSING, SERVER, CLIENT) + framed(DATA0) + framed(ACK),
}

# Every cell of the dispatch table (docs/protocol.md): one seed per mix of syn,
# ack and fin (each 1, 0 or another value; syn is only ever 1 or not), sent to one
# socket in each of the eight states.
for syn in (1, 0):
    for ack in (0, 1, 2):
        for fin in (0, 1, 2):
            data = bytes([0x84, 7]) + b"".join(sock(state, 2000 + state, CLIENT) for state in range(8))
            data += b"".join(framed(pdu(CLIENT, 2000 + state, 0, ONES, syn, ack, fin)) for state in range(8))
            dispatch["table_syn%d_ack%d_fin%d" % (syn, ack, fin)] = data

for target, seeds in (("fuzz_decode", decode), ("fuzz_dispatch", dispatch)):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
