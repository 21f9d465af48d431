#!/usr/bin/env python3
"""Packs the headers of a PE32+ image that lld-link wrote into fewer file-alignment units.

lld-link puts a 56-byte MS-DOS program between the DOS header and the PE
headers; with four sections the headers then pass 512 bytes (552) and take
one more file-alignment unit than they need. Firmware
loaders read only the DOS header's signature and its PE header offset
(e_lfanew), so this tool drops the DOS program: the PE headers move to offset
0x40, SizeOfHeaders shrinks to the file alignment that holds them, and every
section's PointerToRawData (and each debug directory entry's, the one other
file offset lld-link writes) moves down by the same amount. Virtual addresses,
section contents and everything the loader maps stay as they were.

    pack_headers.py IMAGE       (rewrites IMAGE in place; an image whose
                                 headers would not shrink is left alone)
"""
import struct
import sys

DOS_HEADER = 0x40
PE32PLUS = 0x20B
DIR_SECURITY = 4
DIR_DEBUG = 6


def fail(message):
    sys.exit(f"pack_headers: {message}")


def pack(data):
    if data[:2] != b"MZ" or len(data) < DOS_HEADER:
        fail("no DOS header")
    pe_at = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe_at:pe_at + 4] != b"PE\0\0":
        fail("no PE signature")
    coff = pe_at + 4
    sections, = struct.unpack_from("<H", data, coff + 2)
    optional_size, = struct.unpack_from("<H", data, coff + 16)
    opt = coff + 20
    if struct.unpack_from("<H", data, opt)[0] != PE32PLUS:
        fail("not PE32+")
    file_align, = struct.unpack_from("<I", data, opt + 36)
    headers_size, = struct.unpack_from("<I", data, opt + 60)
    directories, = struct.unpack_from("<I", data, opt + 108)
    # Certificates are found by file offset: a signed image is not packed.
    if DIR_SECURITY < directories and any(struct.unpack_from("<II", data, opt + 112 + 8 * DIR_SECURITY)):
        fail("the image carries certificates; pack it before signing")
    table = opt + optional_size
    end = table + 40 * sections
    packed_end = DOS_HEADER + (end - pe_at)
    packed_size = -(-packed_end // file_align) * file_align
    if packed_size >= headers_size:
        return data
    delta = headers_size - packed_size

    out = bytearray(packed_size)
    out[0:2] = b"MZ"
    struct.pack_into("<H", out, 0x18, DOS_HEADER)  # e_lfarlc: no DOS program follows
    struct.pack_into("<I", out, 0x3C, DOS_HEADER)  # e_lfanew
    out[DOS_HEADER:packed_end] = data[pe_at:end]
    shift = DOS_HEADER - pe_at
    struct.pack_into("<I", out, opt + shift + 60, packed_size)
    for i in range(sections):
        at = table + shift + 40 * i
        raw_size, raw_pointer = struct.unpack_from("<II", out, at + 16)
        if raw_size == 0 and raw_pointer == 0:
            continue
        if raw_pointer < headers_size:
            fail(f"section {i} starts inside the headers")
        struct.pack_into("<I", out, at + 20, raw_pointer - delta)
    if any(data[end:headers_size]):
        fail("bytes after the section table")
    packed = bytearray(bytes(out) + data[headers_size:])

    # Debug directory entries (the reproducible-build stamp of /Brepro) hold
    # the file offset of their data.
    if DIR_DEBUG < directories:
        rva, size = struct.unpack_from("<II", data, opt + 112 + 8 * DIR_DEBUG)
        if size:
            at = None
            for i in range(sections):
                vsize, vaddr, raw_size, raw_pointer = struct.unpack_from("<IIII", packed, table + shift + 40 * i + 8)
                if vaddr <= rva and rva + size <= vaddr + min(vsize, raw_size):
                    at = raw_pointer + (rva - vaddr)
            if at is None or size % 28:
                fail("debug directory outside the sections' file data")
            for entry in range(at, at + size, 28):
                pointer, = struct.unpack_from("<I", packed, entry + 24)
                if pointer:
                    if pointer < headers_size:
                        fail("debug data inside the headers")
                    struct.pack_into("<I", packed, entry + 24, pointer - delta)
    return bytes(packed)


def main():
    if len(sys.argv) != 2:
        fail("usage: pack_headers.py IMAGE")
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = f.read()
    packed = pack(data)
    if packed is not data:
        with open(path, "wb") as f:
            f.write(packed)


if __name__ == "__main__":
    main()
