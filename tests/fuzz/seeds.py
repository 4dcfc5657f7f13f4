#!/usr/bin/env python3
"""Writes the committed seed corpora of the fuzz harnesses (tests/fuzz/corpus/<harness>/) from the
hand-written messages below, and the inputs of fixed findings beside them. Run it again after
changing them; the harnesses themselves only read the files."""

import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent


def crc16(data: bytes) -> bytes:
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return struct.pack("<H", crc)


def lrc(data: bytes) -> int:
    return (-sum(data)) & 0xFF


def tcp(txn: int, unit: int, pdu: bytes) -> bytes:
    return struct.pack(">HHHB", txn, 0, len(pdu) + 1, unit) + pdu


def rtu(unit: int, pdu: bytes) -> bytes:
    body = bytes([unit]) + pdu
    return body + crc16(body)


def ascii_frame(unit: int, pdu: bytes) -> bytes:
    body = bytes([unit]) + pdu
    return b":" + (body + bytes([lrc(body)])).hex().upper().encode() + b"\r\n"


def h(text: str) -> bytes:
    return bytes.fromhex(text)


# Requests a client sends, one per function code.
REQUESTS = {
    "read-coils": h("01 0013 0013"),
    "read-discrete-inputs": h("02 00C4 0016"),
    "read-holding": h("03 0000 0001"),
    "read-input": h("04 0008 0001"),
    "write-coil": h("05 00AC FF00"),
    "write-register": h("06 0001 0003"),
    "exception-status": h("07"),
    "diagnostics": h("08 0000 A537"),
    "event-counter": h("0B"),
    "event-log": h("0C"),
    "write-coils": h("0F 0013 000A 02 CD01"),
    "write-registers": h("10 0001 0002 04 000A 0102"),
    "server-id": h("11"),
    "read-file": h("14 0E 06 0004 0001 0002 06 0003 0009 0002"),
    "write-file": h("15 0D 06 0004 0007 0003 06AF 04BE 100D"),
    "mask-write": h("16 0004 00F2 0025"),
    "read-write": h("17 0003 0006 000E 0003 06 00FF 00FF 00FF"),
    "fifo": h("18 04DE"),
    "device-id": h("2B 0E 01 00"),
}

# Answers a server sends, one per function code, and two exceptions.
RESPONSES = {
    "read-coils": h("01 03 CD6B05"),
    "read-discrete-inputs": h("02 03 ACDB35"),
    "read-holding": h("03 06 022B 0000 0064"),
    "read-input": h("04 02 000A"),
    "write-coil": h("05 00AC FF00"),
    "write-register": h("06 0001 0003"),
    "exception-status": h("07 6D"),
    "diagnostics": h("08 0000 A537"),
    "event-counter": h("0B FFFF 0108"),
    "event-log": h("0C 08 0000 0108 0121 2000"),
    "write-coils": h("0F 0013 000A"),
    "write-registers": h("10 0001 0002"),
    "server-id": h("11 03 0A FF 01"),
    "read-file": h("14 0C 05 06 0DFE 0020 05 06 33CD 0040"),
    "write-file": h("15 0D 06 0004 0007 0003 06AF 04BE 100D"),
    "mask-write": h("16 0004 00F2 0025"),
    "read-write": h("17 0C 00FE 0ACD 0001 0003 000D 00FF"),
    "fifo": h("18 0006 0002 01B8 1284"),
    "device-id": h("2B 0E 01 01 00 00 03 00 03 414243 01 02 5859 02 01 31"),
    "exception": h("83 02"),
    "exception-device-id": h("AB 01"),
}

# Client request contexts paired with answers: (context kind, address, quantity).
CONTEXT_KIND = {
    "read-coils": 1,
    "read-discrete-inputs": 2,
    "read-holding": 3,
    "read-input": 4,
    "read-write": 5,
    "fifo": 6,
}


def client_response_seeds():
    for name, pdu in RESPONSES.items():
        kind = CONTEXT_KIND.get(name, 0)
        for framing, frame in enumerate((tcp(1, 1, pdu), rtu(1, pdu), ascii_frame(1, pdu))):
            selector = framing | (kind << 2)
            yield f"{name}-{framing}", struct.pack(">BHH", selector, 100, 3) + frame
        # The bare PDU record: function code, flags, exception code, data.
        selector = 3 | (kind << 2)
        flags = 1 if pdu[0] & 0x80 else 0
        record = bytes([pdu[0] & 0x7F, flags, pdu[1] if flags else 0]) + pdu[1:]
        yield f"{name}-record", struct.pack(">BHH", selector, 100, 3) + record


def exchange_seeds():
    # Requests: selector bits 3-7 pick the message (see make_request), bit 2 clear.
    request_fields = {
        0: h("0013 0013"),
        2: h("0000 0001"),
        6: h("0013 000A CD01"),
        7: h("0001 02 000A 0102"),
        9: h("0003 0006 000E 03 00FF 00FF 00FF"),
        11: h("0000 01 A537"),
        15: h("0000 02 0004 0001 0002 0003 0009 0002"),
        16: h("0000 01 0004 0007 03 06AF 04BE 100D"),
        18: h("0100"),
        19: h("000D 03 010203"),
    }
    for which, fields in request_fields.items():
        for framing in range(3):
            selector = framing | which << 3
            yield f"request-{which}-{framing}", bytes([selector, 1]) + h("0001") + fields
    # Responses: bit 2 set; see response_to_client for each layout.
    response_fields = {
        0: h("00 03 022B 0000 0064"),
        1: h("00 03 CD6B05"),
        2: h("02 01B8 1284"),
        3: h("00 00 00 00 0C 00 03 414243 01 02 5859 02 01 31"),
        5: h("0000 A537"),
        6: h("01 03 0AFF01"),
        7: h("03 02"),
        8: h("00 00AC FF00 0000"),
        9: h("0D 06 0004 0007 0003 06AF 04BE 100D"),
    }
    for which, fields in response_fields.items():
        for framing in range(3):
            yield f"response-{which}-{framing}", bytes([framing | 4 | which << 3, 1]) + h(
                "0001") + fields


def corpora():
    return {
        "frame_tcp": {f"{k}-{d}": tcp(7, 1, p) for d, table in (("request", REQUESTS),
                                                              ("response", RESPONSES))
                      for k, p in table.items()},
        "frame_rtu": {f"{k}-{d}": rtu(1, p) for d, table in (("request", REQUESTS),
                                                           ("response", RESPONSES))
                      for k, p in table.items()},
        "frame_ascii": {f"{k}-{d}": ascii_frame(1, p) for d, table in (("request", REQUESTS),
                                                                     ("response", RESPONSES))
                        for k, p in table.items()},
        "server_request": {k: h("01 0007") + p for k, p in REQUESTS.items()},
        "client_response": dict(client_response_seeds()),
        "exchange": dict(exchange_seeds()),
    }


# Inputs of fixed findings, kept so that every run replays them.
FINDINGS = {
    # encode_pdu dropped the exception bit of a decoded exception PDU.
    ("frame_rtu", "exception-pdu-reencode"): rtu(1, h("83 02")),
    # decode_request served a PDU that carries the exception bit as the plain request.
    ("server_request", "exception-bit-request"): h("01 0001") + h("83 0000 0001"),
}


def main():
    for harness, seeds in corpora().items():
        folder = HERE / "corpus" / harness
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)
    for (harness, name), data in FINDINGS.items():
        (HERE / "corpus" / harness / name).write_bytes(data)


if __name__ == "__main__":
    main()
