#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_parse_message: whole messages of each PDU
type and value type, and a few near misses the decoder must refuse or read
leniently. Run from anywhere; the files land in corpus/parse_message/."""

import os


def length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def tlv(tag, content):
    return bytes([tag]) + length(len(content)) + content


def long_tlv(tag, content):
    return bytes([tag, 0x84]) + len(content).to_bytes(4, "big") + content


def integer(v, tag=0x02):
    n = 1
    while not -(1 << (8 * n - 1)) <= v < (1 << (8 * n - 1)):
        n += 1
    return tlv(tag, v.to_bytes(n, "big", signed=True))


def unsigned(v, tag):
    return integer(v, tag)  # non-negative two's complement


def oid(*sids):
    body = bytes([sids[0] * 40 + sids[1]])
    for s in sids[2:]:
        groups = [s & 0x7F]
        s >>= 7
        while s:
            groups.append(0x80 | (s & 0x7F))
            s >>= 7
        body += bytes(reversed(groups))
    return tlv(0x06, body)


def binding(name, value):
    return tlv(0x30, name + value)


def request(tag, request_id, bindings, status=0, index=0):
    return tlv(tag, integer(request_id) + integer(status) + integer(index) +
               tlv(0x30, b"".join(bindings)))


def trap(enterprise, addr, generic, specific, ticks, bindings):
    return tlv(0xA4, enterprise + tlv(0x40, addr) + integer(generic) + integer(specific) +
               unsigned(ticks, 0x43) + tlv(0x30, b"".join(bindings)))


def message(pdu, community=b"public", version=0):
    return tlv(0x30, unsigned(version, 0x02) + tlv(0x04, community) + pdu)


SYS_DESCR = oid(1, 3, 6, 1, 2, 1, 1, 1, 0)
NULL = b"\x05\x00"

seeds = {
    "get_request": message(request(0xA0, 12345, [binding(SYS_DESCR, NULL)])),
    "get_next_empty": message(request(0xA1, 1, [])),
    "response_integer": message(request(0xA2, 7, [binding(SYS_DESCR, integer(-129))])),
    "response_string40": message(request(0xA2, 0x1234567, [
        binding(SYS_DESCR, tlv(0x04, b"platform ambient temperature sensor 0001"))])),
    "response_oid": message(request(0xA2, 8, [
        binding(oid(1, 3, 6, 1, 2, 1, 1, 2, 0), oid(1, 3, 6, 1, 4, 1, 42, 2, 4294967295))])),
    "response_ip_opaque": message(request(0xA2, 9, [
        binding(oid(1, 3, 6, 1, 2, 1, 4, 20, 1, 1), tlv(0x40, bytes([10, 0, 0, 1]))),
        binding(oid(1, 3, 6, 1, 4, 1, 9), tlv(0x44, bytes(range(16))))])),
    "response_counters": message(request(0xA2, 10, [
        binding(oid(1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 1), unsigned(4294967295, 0x41)),
        binding(oid(1, 3, 6, 1, 2, 1, 2, 2, 1, 5, 1), unsigned(100000000, 0x42)),
        binding(oid(1, 3, 6, 1, 2, 1, 1, 3, 0), unsigned(2147483648, 0x43))])),
    "response_error": message(request(0xA2, 11, [binding(SYS_DESCR, NULL)], status=2, index=1)),
    "set_request": message(request(0xA3, -2147483648, [
        binding(oid(1, 3, 6, 1, 4, 1, 42, 1, 1), integer(1)),
        binding(oid(1, 3, 6, 1, 4, 1, 42, 1, 2), tlv(0x04, b""))])),
    "trap": message(trap(oid(1, 3, 6, 1, 2, 1, 11), bytes([10, 0, 0, 1]), 6, 77, 100, [
        binding(oid(1, 3, 6, 1, 4, 1, 42, 3, 1), tlv(0x04, b"fan tray 2 failed"))])),
    # Near misses and lenient forms.
    "trailing_octets": message(request(0xA0, 1, [binding(SYS_DESCR, NULL)])) + b"\x00\x01\x02",
    "one_octet_short": message(request(0xA0, 1, [binding(SYS_DESCR, NULL)]))[:-1],
    "version_1": message(request(0xA0, 1, []), version=1),
    # Needless length octets everywhere, and a binding whose own length is 0.
    "long_lengths": long_tlv(0x30, b"\x02\x01\x00" + long_tlv(0x04, b"ab") + long_tlv(
        0xA2, integer(1) + integer(0) + integer(0) + long_tlv(
            0x30, b"\x30\x00" + oid(1, 3) + NULL))),
    "wide_subids": message(request(0xA2, 1, [binding(
        bytes.fromhex("06 0c 2b 80 8f ff ff ff 7f ff ff ff ff 7f"), NULL),
        binding(bytes.fromhex("06 03 2b 06 81"), NULL)])),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "parse_message")
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
