"""tessaly.values: typed values to and from 16-bit registers, in every type and byte order."""

import math

import pytest

import tessaly
from tessaly.values import ORDERS, TYPES, decode, encode, register_count

# Known registers of one value in each order, worked out by hand from the value's big-endian
# bytes (the comments give them; struct.pack(">f", 12.5).hex() == "41480000" and so on).
VECTORS = [
    # (type, length, value, {order: registers})
    ("int16", None, -2,  # FF FE
     {"ABCD": [0xFFFE], "CDAB": [0xFFFE], "BADC": [0xFEFF], "DCBA": [0xFEFF]}),
    ("int16", None, -32768,  # 80 00
     {"ABCD": [0x8000], "CDAB": [0x8000], "BADC": [0x0080], "DCBA": [0x0080]}),
    ("int16", None, 0x1234,
     {"ABCD": [0x1234], "CDAB": [0x1234], "BADC": [0x3412], "DCBA": [0x3412]}),
    ("uint16", None, 0xABCD,
     {"ABCD": [0xABCD], "CDAB": [0xABCD], "BADC": [0xCDAB], "DCBA": [0xCDAB]}),
    ("int32", None, -2,  # FF FF FF FE
     {"ABCD": [0xFFFF, 0xFFFE], "CDAB": [0xFFFE, 0xFFFF], "BADC": [0xFFFF, 0xFEFF],
      "DCBA": [0xFEFF, 0xFFFF]}),
    ("int32", None, -0x01020304,  # FE FD FC FC
     {"ABCD": [0xFEFD, 0xFCFC], "CDAB": [0xFCFC, 0xFEFD], "BADC": [0xFDFE, 0xFCFC],
      "DCBA": [0xFCFC, 0xFDFE]}),
    ("uint32", None, 0x01020304,
     {"ABCD": [0x0102, 0x0304], "CDAB": [0x0304, 0x0102], "BADC": [0x0201, 0x0403],
      "DCBA": [0x0403, 0x0201]}),
    ("int64", None, -0x0102030405060708,  # FE FD FC FB FA F9 F8 F8
     {"ABCD": [0xFEFD, 0xFCFB, 0xFAF9, 0xF8F8], "CDAB": [0xF8F8, 0xFAF9, 0xFCFB, 0xFEFD],
      "BADC": [0xFDFE, 0xFBFC, 0xF9FA, 0xF8F8], "DCBA": [0xF8F8, 0xF9FA, 0xFBFC, 0xFDFE]}),
    ("uint64", None, 0x0102030405060708,
     {"ABCD": [0x0102, 0x0304, 0x0506, 0x0708], "CDAB": [0x0708, 0x0506, 0x0304, 0x0102],
      "BADC": [0x0201, 0x0403, 0x0605, 0x0807], "DCBA": [0x0807, 0x0605, 0x0403, 0x0201]}),
    ("float32", None, 12.5,  # 41 48 00 00
     {"ABCD": [0x4148, 0x0000], "CDAB": [0x0000, 0x4148], "BADC": [0x4841, 0x0000],
      "DCBA": [0x0000, 0x4841]}),
    ("float32", None, 3.1415927410125732,  # pi as a float32: 40 49 0F DB
     {"ABCD": [0x4049, 0x0FDB], "CDAB": [0x0FDB, 0x4049], "BADC": [0x4940, 0xDB0F],
      "DCBA": [0xDB0F, 0x4940]}),
    ("float64", None, 1.0,  # 3F F0 00 00 00 00 00 00
     {"ABCD": [0x3FF0, 0, 0, 0], "CDAB": [0, 0, 0, 0x3FF0], "BADC": [0xF03F, 0, 0, 0],
      "DCBA": [0, 0, 0, 0xF03F]}),
    ("float64", None, math.pi,  # 40 09 21 FB 54 44 2D 18
     {"ABCD": [0x4009, 0x21FB, 0x5444, 0x2D18], "CDAB": [0x2D18, 0x5444, 0x21FB, 0x4009],
      "BADC": [0x0940, 0xFB21, 0x4454, 0x182D], "DCBA": [0x182D, 0x4454, 0xFB21, 0x0940]}),
    ("string", 2, "ABC",  # 41 42 43, padded with a NUL
     {"ABCD": [0x4142, 0x4300], "CDAB": [0x4142, 0x4300], "BADC": [0x4241, 0x0043],
      "DCBA": [0x4241, 0x0043]}),
    ("string", 1, "\xe9t",  # latin-1: E9 74
     {"ABCD": [0xE974], "CDAB": [0xE974], "BADC": [0x74E9], "DCBA": [0x74E9]}),
]

CASES = [pytest.param(type_name, length, value, order, registers,
                      id=f"{type_name}-{value!r}-{order}")
         for type_name, length, value, by_order in VECTORS
         for order, registers in by_order.items()]


def test_vectors_cover_every_type_and_order():
    assert {case.values[0] for case in CASES} == set(TYPES)
    assert all(set(by_order) == set(ORDERS) for *_, by_order in VECTORS)


@pytest.mark.parametrize("type_name, length, value, order, registers", CASES)
def test_known_vectors(type_name, length, value, order, registers):
    assert encode(value, type_name, order, length=length) == registers
    assert decode(registers, type_name, order, length=length) == [value]


@pytest.mark.parametrize("type_name, order, values, registers, length", [
    # Several values are concatenated, each in the order given.
    ("int32", "CDAB", [1, -1], [0x0001, 0x0000, 0xFFFF, 0xFFFF], None),
    ("uint16", "BADC", (0x0102, 0x0304), [0x0201, 0x0403], None),
    ("float32", "ABCD", [12.5, -2.0], [0x4148, 0x0000, 0xC000, 0x0000], None),
    ("string", "BADC", ["AB", "C"], [0x4241, 0x0043], 1),
    ("string", "ABCD", ["", "xyz"], [0x0000, 0x0000, 0x7879, 0x7A00], 2),
    ("int64", "ABCD", [], [], None),
])
def test_several_values(type_name, order, values, registers, length):
    assert encode(values, type_name, order, length=length) == registers
    assert decode(registers, type_name, order, length=length) == list(values)


@pytest.mark.parametrize("type_name, values", [
    ("int16", [-32768, -1, 0, 1, 32767]),
    ("uint16", [0, 1, 0x8000, 65535]),
    ("int32", [-2**31, -65536, -1, 0, 65536, 2**31 - 1]),
    ("uint32", [0, 65535, 65536, 2**32 - 1]),
    ("int64", [-2**63, -1, 0, 2**32, 2**63 - 1]),
    ("uint64", [0, 2**48 + 1, 2**64 - 1]),
    # Values a float32 holds exactly: the smallest subnormal, the largest finite, infinities.
    ("float32", [0.0, -0.0, 2.0**-149, -1.5, 3.4028234663852886e38, math.inf, -math.inf]),
    ("float64", [0.0, -0.0, 5e-324, 0.1, -1.7976931348623157e308, math.inf, -math.inf]),
])
@pytest.mark.parametrize("order", ORDERS)
def test_round_trip(type_name, values, order):
    registers = encode(values, type_name, order)
    assert len(registers) == len(values) * register_count(type_name)
    assert all(0 <= r <= 0xFFFF for r in registers)
    # repr tells -0.0 from 0.0.
    assert [repr(v) for v in decode(registers, type_name, order)] == [repr(v) for v in values]


@pytest.mark.parametrize("text, length", [
    ("", 1), ("A", 1), ("AB", 1), ("Hello, world", 6), ("a\0b", 2), ("\x00\x7f\x80\xff", 2),
])
@pytest.mark.parametrize("order", ORDERS)
def test_string_round_trip(text, length, order):
    assert decode(encode(text, "string", order, length=length), "string", order,
                  length=length) == [text]


@pytest.mark.parametrize("call, expected", [
    # Floats round to the nearest float32: 0.1 is 3D CC CC CD, and a value just past the
    # largest float32 rounds down to it (7F 7F FF FF).
    (lambda: encode(0.1, "float32"), [0x3DCC, 0xCCCD]),
    (lambda: encode(3.4028235e38, "float32"), [0x7F7F, 0xFFFF]),
    (lambda: encode(math.inf, "float32", "DCBA"), [0x0000, 0x807F]),
    (lambda: decode([0x3DCC, 0xCCCD], "float32"), [0.10000000149011612]),
    (lambda: decode([0xFF80, 0x0000], "float32"), [-math.inf]),
    # Ints are taken for floats; objects with __index__ for ints; any iterable of values.
    (lambda: encode(2, "float32"), [0x4000, 0x0000]),
    (lambda: encode(3, "float64", "CDAB"), [0, 0, 0, 0x4008]),
    (lambda: encode(range(3), "int16"), [0, 1, 2]),
    (lambda: encode((v for v in [7, 8]), "uint16", "BADC"), [0x0700, 0x0800]),
    # Strings may be bytes; trailing NULs are stripped on decoding, inner ones kept.
    (lambda: encode(b"AB", "string", length=1), [0x4142]),
    (lambda: encode(bytearray(b"A"), "string", "DCBA", length=1), [0x0041]),
    (lambda: decode([0x4100, 0x0000], "string", length=2), ["A"]),
    (lambda: decode([0x0041, 0x0000], "string", length=2), ["\x00A"]),
    # Names are case-insensitive; registers may be any sequence.
    (lambda: encode(12.5, "Float32", "cdab"), [0x0000, 0x4148]),
    (lambda: decode((0x0000, 0x4841), "FLOAT32", "dcba"), [12.5]),
    (lambda: decode(range(1, 3), "uint16"), [1, 2]),
    (lambda: decode([0x4142], "STRING", "badc", length=1), ["BA"]),
])
def test_conversions(call, expected):
    assert call() == expected


def test_nan():
    assert math.isnan(decode(encode(math.nan, "float32", "BADC"), "float32", "BADC")[0])
    assert math.isnan(decode(encode(math.nan, "float64"), "float64")[0])
    assert math.isnan(decode([0x7FC0, 0x0001], "float32")[0])


@pytest.mark.parametrize("type_name, length, count", [
    ("int16", None, 1), ("uint16", None, 1), ("int32", None, 2), ("uint32", None, 2),
    ("int64", None, 4), ("uint64", None, 4), ("float32", None, 2), ("float64", None, 4),
    ("string", 1, 1), ("string", 7, 7), ("UINT64", None, 4),
])
def test_register_count(type_name, length, count):
    assert register_count(type_name, length=length) == count


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_index_objects_are_ints():
    assert encode([Index(-2)], "int32") == [0xFFFF, 0xFFFE]
    assert decode([Index(0x4148), Index(0)], "float32") == [12.5]
    with pytest.raises(OverflowError):
        encode(Index(65536), "uint16")


Invalid = tessaly.ModbusInvalidArgument

ERRORS = [
    # Arguments, checked before any value or register.
    (lambda: encode(1, "int8"), Invalid, r"unknown type 'int8'; expected one of int16, uint16"),
    (lambda: decode([1], None), Invalid, r"unknown type None"),
    (lambda: register_count("float"), Invalid, r"unknown type 'float'"),
    (lambda: encode(1, "int16", "ABDC"), Invalid,
     r"unknown order 'ABDC'; expected one of ABCD, CDAB, BADC, DCBA"),
    (lambda: decode([1], "int16", ""), Invalid, r"unknown order ''"),
    (lambda: encode("x", "int16", "bad"), Invalid, r"unknown order 'bad'"),
    (lambda: encode("A", "string"), Invalid, r"needs length"),
    (lambda: register_count("string"), Invalid, r"needs length"),
    (lambda: decode([1], "string", length=0), Invalid, r"must be an int of at least 1, not 0"),
    (lambda: encode("A", "string", length=-1), Invalid, r"not -1"),
    (lambda: encode("A", "string", length=1.0), Invalid, r"not 1.0"),
    (lambda: encode("A", "string", length=True), Invalid, r"not True"),
    (lambda: encode(1, "int16", length=1), Invalid, r"only to type 'string'"),
    (lambda: register_count("float64", length=4), Invalid, r"only to type 'string'"),
    (lambda: encode(1e39, "float32", length=2), Invalid, r"only to type 'string'"),
    # Registers.
    (lambda: decode([1, 2, 3], "int32"), Invalid, r"3 registers; int32 takes 2 .* multiple of 2"),
    (lambda: decode([1, 2], "float64"), Invalid, r"multiple of 4"),
    (lambda: decode([1, 2, 3], "string", length=2), Invalid, r"multiple of 2"),
    (lambda: decode([70000, 1, 2], "int32"), Invalid, r"multiple of 2"),
    (lambda: decode([1, 70000], "int32"), Invalid, r"register 70000 at index 1 .* 0\.\.65535"),
    (lambda: decode([-1], "int16", "BADC"), Invalid, r"register -1 at index 0"),
    (lambda: decode([65536, 0], "string", length=1), Invalid, r"register 65536"),
    (lambda: decode([1, 2.0], "int32"), TypeError, r"registers must be ints, not float"),
    (lambda: decode(["1"], "int16"), TypeError, r"not str"),
    (lambda: decode(b"\x00\x01", "int16"), TypeError, r"sequence of ints, not bytes"),
    (lambda: decode(5, "int16"), TypeError, r"sequence of ints, not int"),
    # Integers out of range.
    (lambda: encode(32768, "int16"), OverflowError, r"int16 value 32768 .* -32768\.\.32767"),
    (lambda: encode(-32769, "int16"), OverflowError, r"-32769"),
    (lambda: encode([0, -1], "uint16"), OverflowError, r"uint16 value -1 .* 0\.\.65535"),
    (lambda: encode(-2**31 - 1, "int32", "DCBA"), OverflowError, r"int32"),
    (lambda: encode(2**32, "uint32"), OverflowError, r"uint32 .* 0\.\.4294967295"),
    (lambda: encode(2**63, "int64"), OverflowError, r"int64"),
    (lambda: encode(2**64, "uint64"), OverflowError, r"uint64"),
    (lambda: encode(-1, "uint64", "CDAB"), OverflowError, r"uint64"),
    # Floats too large.
    (lambda: encode(1e39, "float32"), OverflowError, r"float32 value 1e\+39"),
    (lambda: encode([1.0, -3.5e38], "float32", "BADC"), OverflowError, r"-3\.5e\+38"),
    (lambda: encode(2**128, "float32"), OverflowError, r"float32"),
    (lambda: encode(10**400, "float64"), OverflowError, r"float64"),
    # Values of the wrong kind.
    (lambda: encode(1.5, "int16"), TypeError, r"int16 values must be ints, not float"),
    (lambda: encode(2.0, "uint64"), TypeError, r"not float"),
    (lambda: encode(True, "int16"), TypeError, r"not bool"),
    (lambda: encode("1", "int32"), TypeError, r"not str"),
    (lambda: encode(b"\x01\x02", "uint16"), TypeError, r"not bytes"),
    (lambda: encode([1, None], "int16"), TypeError, r"not NoneType"),
    (lambda: encode([[1, 2]], "int16"), TypeError, r"not list"),
    (lambda: encode(None, "float32"), TypeError, r"float32 values must be ints or floats"),
    (lambda: encode(False, "float64"), TypeError, r"not bool"),
    (lambda: encode("1.5", "float64"), TypeError, r"not str"),
    (lambda: encode(1j, "float64"), TypeError, r"not complex"),
    (lambda: encode(5, "string", length=1), TypeError, r"string values must be str or bytes"),
    (lambda: encode(["A", 5], "string", length=1), TypeError, r"not int"),
    # Strings that do not fit.
    (lambda: encode("ABC", "string", length=1), ValueError, r"3 characters; length=1 .* at most 2"),
    (lambda: encode(["AB", b"CDE"], "string", length=1), ValueError, r"b'CDE'"),
    (lambda: encode("\u20ac", "string", length=1), ValueError, r"U\+20AC"),
]


@pytest.mark.parametrize("call, error, message", ERRORS)
def test_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_invalid_argument_is_a_modbus_error():
    with pytest.raises(tessaly.ModbusError):
        encode(1, "int16", "XYZW")
