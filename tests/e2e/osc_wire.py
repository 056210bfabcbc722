"""A small OSC 1.0 encoder for the tests, written from the wire format and
independent of liblo, so that the program is checked against a second,
unrelated implementation."""

import socket
import struct
import time


def osc_string(text):
    """A string or type tag string: the bytes, a zero, padded to 4."""
    raw = text.encode() if isinstance(text, str) else bytes(text)
    raw += b"\0"
    return raw + b"\0" * (-len(raw) % 4)


def message(path, types="", *args):
    """The bytes of one OSC message with the given type tags and values."""
    body = osc_string(path) + osc_string("," + types)
    for tag, value in zip(types, args, strict=True):
        if tag == "i":
            body += struct.pack(">i", value)
        elif tag == "f":
            body += struct.pack(">f", value)
        elif tag == "s":
            body += osc_string(value)
        elif tag == "b":
            body += struct.pack(">i", len(value)) + value + b"\0" * (-len(value) % 4)
        elif tag == "h":
            body += struct.pack(">q", value)
        elif tag == "d":
            body += struct.pack(">d", value)
        else:
            raise ValueError(f"no encoding for type tag {tag!r}")
    return body


# An OSC time tag: seconds since 1900 and a binary fraction; (0, 1) means
# "immediately".
IMMEDIATELY = (0, 1)
NTP_EPOCH_OFFSET = 2208988800


def time_tag_in(seconds):
    """The time tag of a moment that many seconds from now."""
    moment = time.time() + NTP_EPOCH_OFFSET + seconds
    return int(moment), int((moment % 1) * 2**32)


def bundle(tag, *packets):
    """The bytes of one OSC bundle holding the given packets."""
    body = osc_string("#bundle") + struct.pack(">II", *tag)
    for packet in packets:
        body += struct.pack(">i", len(packet)) + packet
    return body


def frame(packet):
    """OSC 1.0 stream framing: a 32-bit big-endian length, then the packet."""
    return struct.pack(">I", len(packet)) + packet


TEST_MESSAGE = message("/test", "ifs", 1, 2.0, "3")


def read_frame(sock, timeout):
    """The next length-prefixed packet on sock, or None on a close or when
    nothing complete arrives within timeout seconds."""
    sock.settimeout(timeout)
    try:
        header = _read_exactly(sock, 4)
        if header is None:
            return None
        return _read_exactly(sock, struct.unpack(">I", header)[0])
    except (socket.timeout, ConnectionError):
        return None


def _read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


# The library's limit on one incoming message; the largest OSC message
# within it is a multiple of four bytes.
MAX_MESSAGE = 65535
LARGEST = MAX_MESSAGE // 4 * 4 - 4


def big_message(size):
    """A "/big" message of exactly size bytes: one string argument."""
    head = len(message("/big", "s", ""))
    return message("/big", "s", "x" * (size - head))
