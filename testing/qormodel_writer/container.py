"""The container around a model section: header, checksums, padding, data region."""

from __future__ import annotations

import struct
import zlib

from .encoding import Raw, Varint, varint, _unsigned

MAGIC = bytes([0x5E, 0x1D, 0x8B, 0x27, 0xF4])
VERSION = 7


def crc32(data: bytes) -> int:
    return zlib.crc32(data) & 0xFFFFFFFF


def padding_len(header_len: int, section_len: int) -> int:
    return (64 - ((2 + header_len + 4 + section_len) % 64)) % 64


def build_file(section: bytes, data: bytes, *, magic: bytes = MAGIC, version=VERSION,
               body_len=None, body_crc=None, header_crc=None, header_crc_form=None,
               extra_header: bytes = b"", header_len=None, section_len=None,
               padding=None, wrong_header_crc=False, wrong_body_crc=False,
               padding_fill: bytes = b"", body_keep=None) -> bytes:
    """Writes a whole file. Every keyword changes one field from its correct value:
    version, body_len, body_crc and header_crc may be ints, Varint or Raw; header_len and
    section_len override the stored lengths (the bytes written stay the same); padding
    overrides the padding length; wrong_*_crc flip the low bit of a correct checksum;
    padding_fill is written over the start of the padding (which nothing checks);
    body_keep keeps only that many body bytes (body_len and body_crc follow the cut)."""
    h_len_guess = None
    # The padding depends on the header length, and the header holds the body length:
    # iterate until the header length no longer changes (at most a few rounds).
    for _ in range(4):
        pad = padding if padding is not None else padding_len(
            h_len_guess if h_len_guess is not None else 16, len(section))
        if len(padding_fill) > pad:
            raise ValueError(f"padding of {pad} bytes cannot hold {len(padding_fill)} bytes")
        body = struct.pack("<I", len(section) if section_len is None else section_len) \
            + section + padding_fill + bytes(pad - len(padding_fill)) + data
        if body_keep is not None:
            body = body[:body_keep]
        b_crc = crc32(body) ^ (1 if wrong_body_crc else 0) if body_crc is None else body_crc
        b_len = len(body) if body_len is None else body_len
        head = magic + _unsigned(version, 32) + _unsigned(b_len, 64) + _unsigned(b_crc, 32)
        if header_crc is None:
            value = crc32(head) ^ (1 if wrong_header_crc else 0)
            head += varint(value, header_crc_form)
        else:
            head += _unsigned(header_crc, 32)
        head += extra_header
        if h_len_guess == len(head):
            break
        h_len_guess = len(head)
    else:
        # The checksum's varint length changed the padding and the padding the checksum.
        raise ValueError("the header length does not settle for these bytes")
    stored_h = len(head) if header_len is None else header_len
    return struct.pack("<H", stored_h) + head + body


def parse_file(buf: bytes) -> dict:
    """Reads a well-formed file's layout back (for the writer's own tests)."""
    h = struct.unpack_from("<H", buf, 0)[0]
    pos = 7
    fields = []
    crc_end = 0
    for i in range(4):
        if i == 3:
            crc_end = pos
        b = buf[pos]
        n = {251: 2, 252: 4, 253: 8}.get(b, 0)
        fields.append(int.from_bytes(buf[pos + 1:pos + 1 + n], "little") if n else b)
        pos += 1 + n
    version, body_len, body_crc, header_crc = fields
    m = struct.unpack_from("<I", buf, 2 + h)[0]
    data_start = 2 + h + 4 + m + padding_len(h, m)
    return {"header_len": h, "magic": buf[2:7], "version": version, "body_len": body_len,
            "body_crc": body_crc, "header_crc": header_crc, "section_len": m,
            "section": buf[2 + h + 4:2 + h + 4 + m], "data_start": data_start,
            "header_crc_start": crc_end, "header_fields_end": pos}


__all__ = ["MAGIC", "VERSION", "crc32", "padding_len", "build_file", "parse_file", "Raw",
           "Varint"]
