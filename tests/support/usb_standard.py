"""The standard USB requests on endpoint 0 that every emulated test device answers the
same way: descriptors, configuration, status and features. Devices answer their class
and interface requests themselves."""
import struct

EPIPE = 32  # a stalled request


def string_descriptor(text):
    raw = text.encode("utf-16-le")
    return bytes([2 + len(raw), 3]) + raw


def standard_request(device, setup):
    """(status, in data) for a standard request the device answers like any other, else
    None. device has device_descriptor(), configuration_descriptor(), strings (index ->
    text) and a configuration attribute (0 or 1)."""
    request_type, request, value, _index, length = struct.unpack("<BBHHH", bytes(setup[:8]))
    if request_type == 0x80 and request == 6:  # GET_DESCRIPTOR
        kind, number = value >> 8, value & 0xFF
        if kind == 1:
            data = device.device_descriptor()
        elif kind == 2 and number == 0:
            data = device.configuration_descriptor()
        elif kind == 3 and number == 0:
            data = bytes([4, 3, 0x09, 0x04])
        elif kind == 3 and number in device.strings:
            data = string_descriptor(device.strings[number])
        else:
            return -EPIPE, b""
        return 0, data[:length]
    if request_type == 0x00 and request == 9:  # SET_CONFIGURATION
        if value not in (0, 1):
            return -EPIPE, b""
        device.configuration = value
        return 0, b""
    if request_type == 0x80 and request == 8:  # GET_CONFIGURATION
        return 0, bytes([device.configuration])[:length]
    if request_type in (0x80, 0x81, 0x82) and request == 0:  # GET_STATUS
        return 0, b"\0\0"[:length]
    if request_type in (0x00, 0x01, 0x02) and request in (1, 3):  # CLEAR/SET_FEATURE
        return 0, b""
    return None
