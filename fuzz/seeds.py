#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/: a few well-formed inputs per
target, in each target's input layout, from which the fuzzer starts."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def block(number, data):
    payload = data[:128].ljust(128, b"\0")
    c = crc16(payload)
    return bytes([1, number & 0xFF, 255 - (number & 0xFF)]) + payload + bytes([c >> 8, c & 0xFF])


def arrivals(*chunks):
    """The peer's stream: each chunk one arrival (code byte = its length);
    None is a silent read, 'fail' a failing one, 'hangup' the line hanging up."""
    out = b""
    for chunk in chunks:
        if chunk is None:
            out += b"\x00"
        elif chunk == "fail":
            out += b"\xff"
        elif chunk == "hangup":
            out += b"\xfe"
        else:
            while chunk:
                piece, chunk = chunk[:0xFD], chunk[0xFD:]
                out += bytes([len(piece)]) + piece
    return out


def pattern(n, seed=7):
    return bytes((i * 31 + seed * 17 + (i >> 8)) & 0xFF for i in range(n))


def xmodem_seeds():
    def header(receiving, count, start_tries=3):
        return bytes([1 if receiving else 0]) + struct.pack("<H", count) + bytes([start_tries])
    data = pattern(200)
    blocks = block(1, data[:128]) + block(2, data[128:])
    return {
        "send_two_blocks": header(False, 200) + arrivals(b"C", b"\x06", b"\x06", b"\x06"),
        "send_nak_then_ack": header(False, 100) + arrivals(b"\x15", b"\x15", b"C\x06", b"\x06"),
        "send_quit": header(False, 100) + arrivals(b"q"),
        "send_cancel": header(False, 300) + arrivals(b"C", b"\x06", b"\x18"),
        "send_no_reply": header(False, 128) + arrivals(b"C", None, None),
        "send_empty": header(False, 0) + arrivals(b"C", b"\x06"),
        "receive_two_blocks": header(True, 200) + arrivals(blocks, b"\x04"),
        "receive_late_start": header(True, 128) + arrivals(None, None, None, block(1, data), b"\x04"),
        "receive_bad_crc": header(True, 128) + arrivals(block(1, data)[:-1] + b"\x00", b"\x04"),
        "receive_eot_first": header(True, 128) + arrivals(b"\x04", block(1, data), b"\x04"),
        "receive_read_fails": header(True, 128) + arrivals(block(1, data)[:50], "fail"),
        "receive_hangup": header(True, 256) + arrivals(block(1, data), "hangup"),
    }


OPS = ["Open", "Close", "WriteInt", "WriteShort", "WriteByte", "ReadInt", "ReadShort", "ReadByte", "WriteData",
       "ReadData", "Go"]


def monitor_seeds():
    def header(op, usb, size=0, address=0x20000000, value=0x12345678, long_timeouts=False, open_fails=0):
        return (bytes([OPS.index(op), 1 if usb else 0, 1 if long_timeouts else 0]) +
                struct.pack("<IIH", address, value, size & 0xFFFF) + bytes([1 if size > 0xFFFF else 0, open_fails]))
    data = pattern(200)
    seeds = {}
    for usb in (False, True):
        kind = "usb" if usb else "serial"
        seeds[f"open_{kind}"] = header("Open", usb) + arrivals(b"\x06\x06")
        seeds[f"close_{kind}"] = header("Close", usb) + arrivals(b"T#\x06")
        seeds[f"write_int_{kind}"] = header("WriteInt", usb)
        seeds[f"write_short_{kind}"] = header("WriteShort", usb)
        seeds[f"write_byte_{kind}"] = header("WriteByte", usb)
        seeds[f"read_int_{kind}"] = header("ReadInt", usb) + arrivals(b"\x78\x56", b"\x34\x12")
        seeds[f"read_short_{kind}"] = header("ReadShort", usb) + arrivals(b"\x34\x12")
        seeds[f"read_byte_{kind}"] = header("ReadByte", usb) + arrivals(None, b"\x12")
        seeds[f"go_{kind}"] = header("Go", usb) + arrivals(None, b"\x06")
    seeds["write_data_serial"] = header("WriteData", False, 200) + arrivals(b"C", b"\x06", b"\x06", b"\x06")
    seeds["write_data_serial_retry"] = header("WriteData", False, 128) + arrivals(b"C", b"\x18", b"C", b"\x06", b"\x06")
    seeds["read_data_serial"] = header("ReadData", False, 200) + arrivals(block(1, data[:128]) + block(2, data[128:]),
                                                                          b"\x04")
    seeds["read_data_serial_reopen"] = header("ReadData", False, 128) + arrivals(None, None, None, None,
                                                                                 block(1, data), b"\x04")
    seeds["write_data_usb"] = header("WriteData", True, 0x10010)
    seeds["read_data_usb"] = header("ReadData", True, 100) + arrivals(data[:100])
    seeds["read_data_usb_last_byte"] = header("ReadData", True, 128) + arrivals(data[:127], data[127:128])
    seeds["read_data_usb_short"] = header("ReadData", True, 300) + arrivals(data[:150], None)
    seeds["read_int_usb_fails"] = header("ReadInt", True) + arrivals(b"\x01", "fail")
    seeds["open_serial_reopen_fails"] = header("Open", False, open_fails=3) + arrivals(b"\x06\x06")
    return seeds


PROBE_OPS = ["WriteInt", "WriteShort", "WriteByte", "WriteData", "ReadInt", "ReadShort", "ReadByte", "ReadData", "Go",
             "Speed"]


def probe_header(swd, timeout, index, steps):
    out = bytes([1 if swd else 0, timeout, index + 1, len(steps)])
    for op, address, size in steps:
        out += bytes([PROBE_OPS.index(op)]) + struct.pack("<IH", address, size)
    return out


def probe_seeds():
    session = [("WriteData", 0x20000000, 256), ("ReadData", 0x20000000, 256), ("ReadInt", 0x400E0740, 0),
               ("Go", 0x20000001, 0)]
    # Feed bytes in call order: list count and entries, select, open, ...
    listing = bytes([2]) + b"\x11\x22\x33\x44" + bytes(260) + b"\x55\x66\x77\x88" + bytes(260)
    return {
        "cortex_m_session": probe_header(False, 0, 0, session),
        "swd_session": probe_header(True, 1, 1, session) + listing,
        "no_probe": probe_header(False, 0, 0, session) + bytes([0]),
        "index_out_of_table": probe_header(False, 0, 12, session),
        "speeds": probe_header(False, 0, 0, [("Speed", 3000, 0), ("Speed", 0xFFFF, 0), ("WriteShort", 2, 0)]),
        "read_fails": probe_header(False, 0, 0, [("ReadData", 0, 4096)]) + listing + bytes([0xD0] * 40),
        "run_never_halts": probe_header(False, 0, 0, [("Go", 0x20000001, 0)]) + listing + bytes(64),
    }


def scan_seeds():
    def text(s):
        s = s.encode()
        return bytes([len(s)]) + s

    def device(id_start, id_rest, port, has=0x00, path="\\\\?\\usb#vid"):
        out = bytes([has, id_start]) + text(id_rest) + text(path)
        for bit in (0x10, 0x20, 0x40):
            if has & bit:
                out += text(f"Port ({port})")
        if not has & 0x80:
            out += text(port)
        return out
    three = device(0, "5&1", "COM5", 0x70) + device(1, "6&2", "COM7", 0x70) + device(3, "7&3", "COM9", 0x74)
    listing = bytes([2]) + b"\x11\x22\x33\x44" + bytes(260) + b"\x55\x66\x77\x88" + bytes(260)
    seeds = {}
    for what, name in ((0, "interface_walk"), (1, "class_walk"), (2, "scan")):
        seeds[name] = bytes([what, 0x00, 3]) + three + listing
    seeds["scan_long_port_name"] = bytes([2, 0x00, 1]) + device(0, "1", "~COM" + "9" * 20, 0x70)
    seeds["scan_interface_fails"] = bytes([2, 0x40, 1, 2]) + three
    seeds["scan_class_fails"] = bytes([2, 0x80, 2]) + three
    seeds["scan_no_names"] = bytes([2, 0x00, 2]) + device(0, "1", "", 0x80) + device(4, "2", "", 0x88)
    # The host's list ends (a null entry) at entry 1, before the three names and the probes.
    seeds["scan_host_list_ends_early"] = bytes([2 + 3 * 2, 0x00, 3]) + three + listing
    return seeds


def registry_seeds():
    with open(os.path.join(HERE, "..", "server", "KORVO_DLL.rgs"), "rb") as f:
        rgs = f.read()
    return {
        "product_script": rgs,
        "kinds": b"forced 'A' = 'x'\n  plain B\n    val 'n' = 'v'\n  keep C\nplain 'D'\n",
        "quotes_and_variables": b"plain 'it''s' = '%MODULE%'\n  val 'p' = '100%%'\n# comment\n\nkeep '%CLSID%'\r\n",
        "errors": b"plain A\n   plain B\n",
    }


def ihex_record(kind, address, data):
    body = bytes([len(data), (address >> 8) & 0xFF, address & 0xFF, kind]) + data
    return ":" + (body + bytes([(-sum(body)) & 0xFF])).hex().upper() + "\n"


def srec_record(kind, address, data):
    width = {0: 2, 1: 2, 2: 3, 3: 4, 5: 2, 6: 3, 7: 4, 8: 3, 9: 2}[kind]
    body = bytes([width + len(data) + 1]) + address.to_bytes(width, "big") + data
    return f"S{kind}" + (body + bytes([~sum(body) & 0xFF])).hex().upper() + "\n"


def image_seeds():
    data = pattern(40)
    ihex = {
        "one_record": ihex_record(0, 0, data[:16]) + ihex_record(1, 0, b""),
        "linear_base_and_start": (ihex_record(4, 0, b"\x20\x00") + ihex_record(0, 0x1000, data[:16]) +
                                  ihex_record(0, 0x1010, data[16:40]) + ihex_record(5, 0, b"\x20\x00\x10\x01") +
                                  ihex_record(1, 0, b"")),
        "segment_base_two_pieces": (ihex_record(2, 0, b"\x10\x00") + ihex_record(0, 0, data[:8]) +
                                    ihex_record(0, 0x100, data[8:16]) + ihex_record(3, 0, b"\x10\x00\x00\x04") +
                                    ihex_record(1, 0, b"")),
        "top_of_memory": ihex_record(4, 0, b"\xFF\xFF") + ihex_record(0, 0xFFF0, data[:16]) + ihex_record(1, 0, b""),
        "segment_wraps": ihex_record(2, 0, b"\x10\x00") + ihex_record(0, 0xFFF8, data[:16]) + ihex_record(1, 0, b""),
    }
    srec = {
        "s1_s9": srec_record(0, 0, b"HDR") + srec_record(1, 0, data[:16]) + srec_record(9, 0, b""),
        "s2_s8": srec_record(2, 0x400000, data[:32]) + srec_record(8, 0x400000, b""),
        "s3_s7_two_pieces": (srec_record(3, 0x20000000, data[:16]) + srec_record(3, 0x20000100, data[16:32]) +
                             srec_record(5, 2, b"") + srec_record(7, 0x20000001, b"")),
        "s1_ends_with_s5": srec_record(1, 0x100, data[:16]) + srec_record(5, 1, b""),
    }

    def elf(segments, entry):
        """An ARM ELF32 file: header, program headers, then each segment's bytes."""
        header_size, ph_size = 52, 32
        offset = header_size + ph_size * len(segments)
        headers, body = b"", b""
        for kind, paddr, content, memsz in segments:
            headers += struct.pack("<IIIIIIII", kind, offset + len(body), paddr, paddr, len(content),
                                   memsz, 5, 4)
            body += content
        ident = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)
        header = ident + struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, entry, header_size, 0, 0x5000000, header_size,
                                     ph_size, len(segments), 40, 0, 0)
        return header + headers + body
    elfs = {
        "one_load": elf([(1, 0x00400000, data[:32], 32)], 0x00400001),
        "two_loads_and_a_note": elf([(1, 0x20000000, data[:16], 16), (4, 0, data[16:20], 4),
                                     (1, 0x20001000, data[20:40], 64)], 0x20000000),
        "empty_load_skipped": elf([(1, 0x1000, b"", 16), (1, 0x2000, data[:8], 8)], 0x2000),
    }
    return ({k: v.encode() for k, v in ihex.items()}, {k: v.encode() for k, v in srec.items()}, elfs)


def raw_deflate(data, level=9, strategy=zlib.Z_DEFAULT_STRATEGY):
    z = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    return z.compress(data) + z.flush()


def inflate_seeds():
    """Output room (u16), then a raw deflate stream."""
    text = b"load verify the block of flash at 921600 " * 40
    seeds = {}
    for name, stream in (("stored", raw_deflate(text, 0)), ("fixed", raw_deflate(text, 6, zlib.Z_FIXED)),
                         ("dynamic", raw_deflate(text + pattern(300), 9)),
                         ("literals", raw_deflate(text, 6, zlib.Z_HUFFMAN_ONLY)), ("empty", raw_deflate(b""))):
        seeds[name] = struct.pack("<H", len(text) + 300) + stream
    seeds["room_one_short"] = struct.pack("<H", len(text) - 1) + raw_deflate(text, 9)
    return seeds


def loader_frame(type_, seq, payload=b""):
    body = struct.pack("<BHH", type_, seq, len(payload)) + payload
    return b"\xa5" + body + struct.pack("<I", zlib.crc32(body))


def loader_chunks(*chunks):
    """The loader target's line: (pause, bytes) chunks of up to 127 bytes."""
    out = b""
    for pause, data in chunks:
        while True:
            piece, data = data[:0x7F], data[0x7F:]
            out += bytes([(0x80 if pause else 0) | len(piece)]) + piece
            pause = False
            if not data:
                break
    return out


def loader_seeds():
    block = (b"load verify the block " * 30)[:600]
    packed = raw_deflate(block)
    data = loader_frame(0x10, 2, struct.pack("<I", 0) + packed)
    inflate = loader_frame(0x11, 3, struct.pack("<IIII", 0x20001000, len(packed), len(block), zlib.crc32(block)))
    return {
        "session": loader_chunks((False, b"T#"), (True, loader_frame(0x01, 1)), (False, data), (False, inflate),
                                 (False, loader_frame(0x20, 4, struct.pack("<II", 0x20001000, 64))),
                                 (False, loader_frame(0x21, 5, struct.pack("<II", 0x20001000, 600))),
                                 (False, loader_frame(0x12, 6, struct.pack("<I", 0x20000100) + b"abcd")),
                                 (False, loader_frame(0x30, 7, struct.pack("<I", 0x20000100))),
                                 (False, loader_frame(0x40, 8))),
        "rate": loader_chunks((False, loader_frame(0x02, 1, struct.pack("<I", 921600))), (True, loader_frame(0x01, 2)),
                              (False, loader_frame(0x01, 2)), (True, loader_frame(0x01, 3))),
        "cut_and_repeat": loader_chunks((False, loader_frame(0x01, 1)[:5]), (True, loader_frame(0x01, 1)),
                                        (False, loader_frame(0x01, 1)), (False, b"\xa5\x12\x02\x00\x01\x10")),
    }


def loader_answer(command, seq, results=b"", status=0):
    return loader_frame(command | 0x80, seq, struct.pack("<I", status) + results)


def fastlink_seeds():
    def header(op, address=0x20040000, length=0, go_ms=100):
        return struct.pack("<BIHH", op, address, length, go_ms)

    def hello(seq, rate=115200):
        return loader_answer(0x01, seq, struct.pack("<7I", 1, 4096, 32768, 0x20030000, 0x2003FFFF, rate, 0))

    nak = loader_frame(0x7F, 0, b"")
    data = bytes(range(16))
    return {
        "hello": header(0) + arrivals(hello(1)),
        "hello_after_a_nak": header(0) + arrivals(nak, hello(1)),
        "negotiate": header(1) + arrivals(loader_answer(0x02, 1), hello(2, 921600), hello(3, 921600)),
        "negotiate_refused": header(1) + arrivals(loader_answer(0x02, 1, status=7), loader_answer(0x02, 2), None,
                                                    None, hello(4), hello(5, 460800)),
        "write": header(2, length=100) + arrivals(hello(1), loader_answer(0x10, 2), loader_answer(0x11, 3)),
        "read": header(3, length=16) + arrivals(hello(1), loader_answer(0x20, 2, data)),
        "crc": header(4, length=16) + arrivals(loader_answer(0x21, 1, struct.pack("<I", zlib.crc32(data)))),
        "go": header(5) + arrivals(None, loader_answer(0x30, 1, struct.pack("<I", 7))),
        "return": header(6) + arrivals(loader_answer(0x40, 1), None, b"BYE"),
    }


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    write("xmodem", xmodem_seeds())
    write("xmodem_endless", xmodem_seeds())
    write("monitor", monitor_seeds())
    write("monitor_endless", monitor_seeds())
    write("fastlink", fastlink_seeds())
    write("fastlink_endless", fastlink_seeds())
    write("probe", probe_seeds())
    write("scan", scan_seeds())
    write("registry_script", registry_seeds())
    write("inflate", inflate_seeds())
    write("loader", loader_seeds())
    ihex, srec, elf = image_seeds()
    write("image_ihex", ihex)
    write("image_srec", srec)
    write("image_elf", elf)


if __name__ == "__main__":
    main()
