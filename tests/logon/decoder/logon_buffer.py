#!/usr/bin/python3
"""Reads a logon serialization file the way an LSA package would, from the
published 64-bit structure layouts (KERB_CERTIFICATE_LOGON,
KERB_CERTIFICATE_UNLOCK_LOGON, KERB_SMARTCARD_CSP_INFO,
KERB_INTERACTIVE_UNLOCK_LOGON), and prints its fields as JSON. Every
pointer field holds an offset from the buffer start. Exits 1 on a buffer
that does not decode."""
import json
import struct
import sys


def unicode_string(data, at, raw=False):
    length, maximum, _pad, offset = struct.unpack_from("<HHIQ", data, at)
    if maximum < length or offset + length > len(data):
        raise ValueError("string outside the buffer")
    chunk = data[offset:offset + length]
    if raw:
        return {"length": length, "maximum": maximum, "offset": offset, "hex": chunk.hex()}
    text = chunk.decode("utf-16-le")
    return {"length": length, "maximum": maximum, "offset": offset, "text": text.rstrip("\0")}


def csp_info(data, offset, length):
    if offset + length > len(data) or length < 40:
        raise ValueError("CSP information outside the buffer")
    info = data[offset:offset + length]
    (size, message_type, context, flags, key_spec, card, reader, container,
     csp) = struct.unpack_from("<IIQIIIIII", info, 0)
    body = info[40:].decode("utf-16-le")

    def text(position):
        end = body.index("\0", position)
        return body[position:end]

    return {"offset": offset, "size": size, "messageType": message_type, "context": context,
            "flags": flags, "keySpec": key_spec, "offsets": [card, reader, container, csp],
            "card": text(card), "reader": text(reader), "container": text(container), "csp": text(csp)}


def decode(data):
    message_type = struct.unpack_from("<I", data, 0)[0]
    result = {"messageType": message_type, "size": len(data)}
    if message_type in (13, 15):
        csp_length, csp_offset = struct.unpack_from("<IQ", data, 60)
        pin_only = message_type == 13 and csp_length == 0
        result["domain"] = unicode_string(data, 8)
        result["user"] = unicode_string(data, 24)
        result["pin"] = unicode_string(data, 40, raw=pin_only)
        result["flags"] = struct.unpack_from("<I", data, 56)[0]
        if message_type == 15:
            result["logonId"] = struct.unpack_from("<Q", data, 72)[0]
        if csp_length:
            result["cspInfo"] = csp_info(data, csp_offset, csp_length)
    elif message_type in (2, 7):
        result["domain"] = unicode_string(data, 8)
        result["user"] = unicode_string(data, 24)
        result["password"] = unicode_string(data, 40)
        result["logonId"] = struct.unpack_from("<Q", data, 56)[0]
    else:
        raise ValueError("unknown message type %d" % message_type)
    return result


def main():
    with open(sys.argv[1], "rb") as handle:
        data = handle.read()
    try:
        print(json.dumps(decode(data), sort_keys=True))
    except (ValueError, struct.error, UnicodeDecodeError) as error:
        print("error: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
