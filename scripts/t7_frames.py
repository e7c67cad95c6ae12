"""t7_frames: frames of the t7 link built by hand, for the scripts and tests that play a hostile
or a half-finished peer on 127.0.0.1."""
import struct

FRAME_START, FRAME_END = 0x5A, 0x0D
DIRECTION_BIT = 0x80  # set on the module's frames
SEQ_INITIAL = 127
FRAME_INIT, FRAME_NAK = 0x23, 0x25
NAK_FRAME_TIMEOUT = 4


def crc16_arc(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(type_byte, seq, ack, payload, good=True):
    """The frame's bytes, start byte to end byte; good=False spoils its CRC."""
    length = struct.pack(">H", len(payload) + 3)
    body = bytes([seq, ack, type_byte]) + payload
    crc = crc16_arc(length + body)
    if not good:
        crc ^= 0x0101
    return bytes([FRAME_START]) + struct.pack(">H", crc) + length + body + bytes([FRAME_END])
