"""Checks of the writer against the byte layout it must produce."""

import struct

import numpy as np
import pytest

import testing.qormodel_writer as qw
from testing.qormodel_writer import model as qm
from testing.qormodel_writer.encoding import SectionWriter


@pytest.mark.parametrize("value,form,expected", [
    (5, None, b"\x05"),
    (250, None, b"\xfa"),
    (251, None, b"\xfb\xfb\x00"),
    (5, 3, b"\xfb\x05\x00"),
    (65535, None, b"\xfb\xff\xff"),
    (65536, None, b"\xfc\x00\x00\x01\x00"),
    (5, 9, b"\xfd" + struct.pack("<Q", 5)),
    (1 << 32, None, b"\xfd" + struct.pack("<Q", 1 << 32)),
])
def test_varint_forms(value, form, expected):
    assert qw.varint(value, form) == expected


@pytest.mark.parametrize("value,form", [(251, 1), (65536, 3), (1 << 32, 5), (-1, None)])
def test_varint_refuses_values_that_do_not_fit(value, form):
    with pytest.raises(ValueError):
        qw.varint(value, form)


def test_primitive_encodings():
    assert qw.encode("f32", 1.0) == b"\x00\x00\x80\x3f"
    assert qw.encode("bool", True) == b"\x01"
    assert qw.encode(("opt", "f32"), None) == b"\x00"
    assert qw.encode(("opt", "f32"), 0.5) == b"\x01" + struct.pack("<f", 0.5)
    assert qw.encode("string", "ab") == b"\x02ab"
    assert qw.encode("duration", (2, 1_500_000_000)) == b"\x02\xfc" + struct.pack("<I", 1_500_000_000)
    assert qw.encode("duration", 3.5) == b"\x03\xfc" + struct.pack("<I", 500_000_000)
    assert qw.encode(("enum", "Activation", 7), "Linear") == b"\x06"
    assert qw.encode("LinearParams", {"weight": qw.TensorRef(), "bias": None})[-1:] == b"\x00"


def test_tensor_is_a_byte_range_with_right_aligned_shape():
    w = SectionWriter()
    w.write("tensor", np.arange(6, dtype=np.float32).reshape(2, 3), "t")
    w.write("tensor", np.ones(3, np.float32), "u")
    # start, end, ndim, shape x4, strides x4
    assert bytes(w.out[:11]) == bytes([0, 24, 2, 1, 1, 2, 3, 6, 6, 3, 1])
    assert bytes(w.out[11:14]) == bytes([64, 76, 1])  # second tensor on the next 64 bytes
    assert [t.path for t in w.tensors] == ["t", "u"]
    assert np.frombuffer(bytes(w.region.buf[:24]), "<f4").tolist() == [0, 1, 2, 3, 4, 5]


@pytest.mark.parametrize("kind,size,tensors", [
    ("Dfn", 321, 17),
    ("DfnVad", 185, 10),
    ("FastEnhancer", 138, 7),
    ("TitaNet", 142, 12),
])
def test_smallest_network_records_have_the_documented_sizes(kind, size, tensors):
    w = SectionWriter()
    w.write("ModelNetwork", qw.zero_variant("ModelNetwork", kind))
    assert len(w.out) == size
    assert len(w.tensors) == tensors


def test_bypass_network_and_metadata_are_one_byte_each():
    assert qw.encode("ModelNetwork", {"kind": "Bypass"}) == b"\x01"
    assert qw.encode("ModelMetadata", {"kind": "Bypass"}) == b"\x04"


def test_dynamic_oa_record_adds_its_fields_after_a_marker():
    without = qw.encode("ModelMetadata", qm.enhancement())
    with_oa = qw.encode("ModelMetadata", qm.enhancement(dynamic_oa=qm.dynamic_oa()))
    oa = qm.dynamic_oa()
    body = b"".join(qw.encode("duration", oa[k]) for k in
                    ("smoothing_time", "minimum_speech_duration", "speech_hold_duration"))
    body += b"".join(struct.pack("<f", oa[k]) for k in
                     ("vad_threshold_low_clip", "vad_threshold_max", "max_dry_wet",
                      "routing_vad_threshold"))
    body += qw.encode("duration", oa["routing_activation_time"])
    assert without[-1:] == b"\x00"
    assert with_oa == without[:-1] + b"\x01" + body


def test_crc_is_the_iso_hdlc_form():
    assert qw.crc32(b"123456789") == 0xCBF43926


@pytest.mark.parametrize("family", sorted(qw.FAMILIES))
def test_container_layout(family):
    kwargs = {"channels": 16} if family == "titanet" else {}
    m = qw.make(family, **kwargs)
    buf = m.to_bytes()
    f = qw.parse_file(buf)
    h = f["header_len"]
    assert f["magic"] == qw.MAGIC and f["version"] == 7
    assert f["body_len"] == len(buf) - 2 - h
    assert f["body_crc"] == qw.crc32(buf[2 + h:])
    assert f["header_crc"] == qw.crc32(buf[2:f["header_crc_start"]])
    assert f["data_start"] % 64 == 0
    assert all(b == 0 for b in buf[2 + h + 4 + f["section_len"]:f["data_start"]])
    section, data = m.encode()
    assert f["section"] == section
    assert buf[f["data_start"]:] == data
    # every tensor lies in the data region and covers exactly its shape's values
    for t in m.tensors:
        assert 0 <= t.start <= t.end <= len(data) and t.start % 4 == 0
        assert (t.end - t.start) // 4 == int(np.prod(t.shape)), t.path


def test_tensor_values_round_trip_through_the_file():
    m = qw.make("dfn", vad=True, film=True, seed=7)
    buf = m.to_bytes()
    start = qw.parse_file(buf)["data_start"]
    by_path = {t.path: t for t in m.tensors}
    w = m.network["params"]["encoder"]["embedding_gru"]["gru"]["layers"][0]["weight_hh"]
    t = by_path["network.params.encoder.embedding_gru.gru.layers[0].weight_hh"]
    stored = np.frombuffer(buf[start + t.start:start + t.end], "<f4").reshape(w.shape)
    np.testing.assert_array_equal(stored, w)
    assert t.ndim == 2 and t.shape[2:] == list(w.shape)


def test_seed_fixes_the_weights():
    a = qw.make("dfn", seed=3).to_bytes()
    assert a == qw.make("dfn", seed=3).to_bytes()
    assert a != qw.make("dfn", seed=4).to_bytes()


def test_section_ending_on_a_64_byte_offset_has_no_padding():
    for n in range(64):
        m = qw.make("bypass", id="x" * n)
        buf = m.to_bytes()
        f = qw.parse_file(buf)
        if (2 + f["header_len"] + 4 + f["section_len"]) % 64 == 0:
            assert len(buf) == 2 + f["header_len"] + 4 + f["section_len"]
            return
    pytest.fail("no identifier length put the section end on 64 bytes")


@pytest.mark.parametrize("damage,check", [
    ({"bad_magic": True}, lambda f, b: f["magic"] != qw.MAGIC),
    ({"version": 8}, lambda f, b: f["version"] == 8
     and f["header_crc"] == qw.crc32(b[2:f["header_crc_start"]])),
    ({"header_crc_form": 5}, lambda f, b: b[f["header_crc_start"]] == 252),
    ({"wrong_body_crc": True}, lambda f, b: f["body_crc"] != qw.crc32(b[2 + f["header_len"]:])),
    ({"extend": 1}, lambda f, b: f["body_len"] == len(b) - 3 - f["header_len"]),
    ({"body_len_delta": -1}, lambda f, b: f["body_len"] == len(b) - 3 - f["header_len"]),
    ({"section_len_delta": 1}, lambda f, b: f["body_crc"] == qw.crc32(b[2 + f["header_len"]:])),
    ({"extra_header": "aabb"}, lambda f, b: b[f["header_fields_end"]:2 + f["header_len"]]
     == b"\xaa\xbb"),
])
def test_damage_changes_one_thing(damage, check):
    m = qw.make("dfn_vad")
    buf = qw.damaged_bytes(m, damage)
    assert check(qw.parse_file(buf), buf)


def test_command_line_writes_file_and_manifest(tmp_path):
    from testing.qormodel_writer import make_model
    out, manifest = tmp_path / "m.qormodel", tmp_path / "m.txt"
    assert make_model.main([str(out), "dfn", "vad=True", "seed=2", "--manifest", str(manifest),
                            "--metadata", "enhancement", "--meta", "latency=2"]) == 0
    m = qw.make("dfn", vad=True, seed=2, metadata=qm.enhancement(latency=2))
    assert out.read_bytes() == m.to_bytes()
    lines = manifest.read_text().splitlines()
    assert len(lines) == len(m.tensors)
    assert lines[0].split()[0] == "network.params.erb_matrix"
