"""Result files: names, the JSON text byte for byte, safe paths and own-file retention."""
import datetime
import json
import logging
import os
import re
import shutil
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from sink_kit import lines


def handler(rs, gs, directory, service_id="svc", **file_kwargs):
    config = gs.OutputConfig(type=gs.OutputType.FILE,
                             file_config=gs.FileOutputConfig(directory=str(directory), **file_kwargs))
    h = rs.StreamingResultsHandler(None, config, None, service_id)
    h._setup_output()
    return h


def only_file(directory):
    [name] = os.listdir(directory)
    return name, (directory / name).read_bytes()


TS = r"\d{8}_\d{6}_\d{3}"


@pytest.mark.parametrize("result, key_in_name, key_in_record", [
    ({"value": {"stream_info": {"stream_key": "info"}, "stream_key": "v"}}, "info", "info"),
    ({"value": {"stream_info": {"stream_key": ""}, "stream_key": "v"}}, "v", "v"),
    ({"value": {"stream_key": "", "camera_id": 0, "stream_id": "sid"}}, "sid", "sid"),
    ({"value": {"camera_id": 7}}, "7", 7),
    ({"value": {"source_id": "src", "key": "vk"}}, "src", "src"),
    ({"value": {"key": "vk"}, "key": "top"}, "vk", "vk"),
    ({"value": {}, "key": ""}, "", ""),
    ({"value": {}, "key": 0}, "0", 0),
    ({"value": {}}, "None", None),
])
def test_stream_key_candidates(rs, gs, tmp_path, result, key_in_name, key_in_record):
    h = handler(rs, gs, tmp_path)
    h._save_result_to_file(result)
    name, data = only_file(tmp_path)
    assert re.fullmatch(rf"result_0_{re.escape(key_in_name)}_{TS}\.json", name)
    record = json.loads(data)
    assert list(record) == ["timestamp", "service_id", "stream_key", "result"]
    assert record["stream_key"] == key_in_record and record["service_id"] == "svc" and record["result"] == result
    assert name == f"result_0_{key_in_name}_{record['timestamp']}.json"


def test_frame_numbers_counter_and_local_timestamp(rs, gs, tmp_path):
    h = handler(rs, gs, tmp_path, filename_pattern="{frame_number}-{{{timestamp}}}.json")
    before = datetime.datetime.now()
    for result in [{"value": {}}, {"value": {}, "frame_number": 42}, {"value": {}, "frame_number": None},
                   {"value": {}}]:
        h._save_result_to_file(result)
    after = datetime.datetime.now()
    names = sorted(os.listdir(tmp_path))
    assert [n.split("-")[0] for n in names] == ["0", "3", "42", "None"] and h._file_counter == 4
    stamp = datetime.datetime.strptime(names[0].split("{")[1][:-6], "%Y%m%d_%H%M%S_%f")
    assert before.replace(microsecond=before.microsecond // 1000 * 1000) <= stamp <= after


class Odd:
    def __str__(self):
        return "odd ünïcode"


RECORDS = {
    "plain": {"value": {"a": 1, "b": [1, 2.5, -0.0, 1e16, 1e-07, 123456789012345678901234567890], "c": {}, "d": []}},
    "non-ascii": {"value": {"text": "é 中 \U0001f600 \x7f \x00 \t\"\\/", "ключ": "значение"}},
    "non-finite": {"value": {}, "x": [float("nan"), float("inf"), -float("inf")]},
    "no JSON form": {"value": {}, "b": b"\x00\xff", "dt": datetime.datetime(2024, 5, 6, 7, 8, 9, 10),
                     "d": datetime.date(2024, 1, 2), "arr": np.arange(3), "np": np.float32(1.5), "i": np.int64(3),
                     "set": {1}, "odd": Odd()},
    "keys": {"value": {}, "m": {1: "int", 2.5: "float", True: "bool", None: "null", False: 0, 10**20: "big",
                                float("nan"): "nan"}},
    "tuples": {"value": {}, "t": (1, (2, [3, {"k": ()}]))},
    "subclasses": {"value": {}, "f": np.float64(0.1), "b": np.bool_(True), "ints": [True, False, None]},
}


@pytest.mark.parametrize("name", list(RECORDS))
def test_bytes_match_python(rs, gs, tmp_path, name):
    result = RECORDS[name]
    h = handler(rs, gs, tmp_path, service_id=None)
    h._save_result_to_file(result)
    _, data = only_file(tmp_path)
    record = {"timestamp": json.loads(data)["timestamp"], "service_id": None, "stream_key": None, "result": result}
    assert data == json.dumps(record, indent=2, default=str).encode()
    assert data.isascii()


def test_unencodable_records_fall_back_to_text(rs, gs, tmp_path, log):
    loop = {"value": {"stream_key": "s"}}
    loop["self"] = loop
    pair = {"value": {"camera_id": 5}, "m": {(1, 2): "pair"}}
    h = handler(rs, gs, tmp_path, service_id=None)
    for result in (pair, loop):
        h._save_result_to_file(result)
    names = sorted(os.listdir(tmp_path))
    assert len(names) == 2 and h._file_counter == 2
    for name, result, error in [(names[0], pair, "keys must be str, int, float, bool or None, not tuple"),
                                (names[1], loop, "Circular reference detected")]:
        data = (tmp_path / name).read_bytes()
        record = json.loads(data)
        assert list(record) == ["timestamp", "service_id", "stream_key", "result", "json_error"]
        assert record["service_id"] == "None" and record["json_error"] == error
        assert record["result"] == str(result) and record["stream_key"] == str(result["value"].popitem()[1])
        assert data == json.dumps(record, indent=2).encode()
    assert [m for m in lines(log, logging.ERROR)] == [
        "JSON serialization error: keys must be str, int, float, bool or None, not tuple",
        "JSON serialization error: Circular reference detected"]


@pytest.mark.parametrize("value, frame", [
    ({"stream_key": "rtsp://cam/stream/1"}, 1),
    ({"stream_key": "a\\b\\c"}, 1),
    ({"stream_key": ".."}, 1),
    ({"stream_key": "../../escape"}, 1),
    ({"stream_key": "/etc/passwd"}, 1),
    ({"stream_key": "nul\x00byte"}, 1),
    ({"stream_key": "ok"}, "../x"),
    ({"stream_key": "ok"}, "/abs"),
])
def test_keys_and_frames_never_leave_the_folder(rs, gs, tmp_path, value, frame):
    out = tmp_path / "out"
    h = handler(rs, gs, out, filename_pattern="{stream_key}{frame_number}.json")
    h._save_result_to_file({"value": value, "frame_number": frame})
    name, data = only_file(out)
    assert "/" not in name and "\\" not in name and ".." not in name and "\x00" not in name
    assert sorted(os.listdir(tmp_path)) == ["out"]
    assert json.loads(data)["stream_key"] == value["stream_key"]  # the record keeps the key as it was


@pytest.mark.parametrize("pattern, error", [
    ("../{stream_key}.json", "leaves the output directory"),
    ("/tmp/{stream_key}.json", "leaves the output directory"),
    ("{stream_key}/..", "leaves the output directory"),
    ("{colour}.json", "'colour'"),
    ("{stream_key.json", "Single '{'"),
    ("x}.json", "Single '}'"),
    ("missing/{stream_key}.json", "No such file or directory"),
    ("a\x00{stream_key}.json", "embedded null byte"),
    ("{stream_key}" + "x" * 300 + ".json", "File name too long"),  # its own text cannot be cut
])
def test_bad_names_fail_the_save(rs, gs, tmp_path, log, pattern, error):
    out = tmp_path / "out"
    h = handler(rs, gs, out, filename_pattern=pattern)
    with pytest.raises(Exception, match=re.escape(error)):
        h._save_result_to_file({"value": {"stream_key": "k"}})
    assert os.listdir(out) == [] and sorted(os.listdir(tmp_path)) == ["out"] and h._file_counter == 0
    errors = lines(log, logging.ERROR)
    assert errors[0].startswith("Failed to save result to file: ") and error in errors[0]
    assert errors[1] == "File save error details:"
    assert log.records[-1].exc_info is not None


def test_pattern_with_existing_sub_folder(rs, gs, tmp_path):
    (tmp_path / "sub").mkdir()
    h = handler(rs, gs, tmp_path, filename_pattern="sub/{stream_key}.json")
    h._save_result_to_file({"value": {"stream_key": "k"}})
    assert os.listdir(tmp_path / "sub") == ["k.json"]


@pytest.mark.parametrize("result, error", [
    ({"no": "value"}, KeyError),
    ({"value": ["not", "a", "map"]}, TypeError),
    ({"value": {"stream_info": "text"}}, TypeError),
    ({"value": {"stream_info": None}}, TypeError),
])
def test_unreadable_results_fail_the_save(rs, gs, tmp_path, result, error):
    h = handler(rs, gs, tmp_path)
    with pytest.raises(error):
        h._save_result_to_file(result)
    assert os.listdir(tmp_path) == []


def test_refusals_and_quiet_cases(rs, gs, tmp_path, log):
    h = handler(rs, gs, tmp_path)
    with pytest.raises(TypeError, match="result"):
        h._save_result_to_file(["a list"])
    h.output_config.file_config = None
    h._save_result_to_file({"value": {}})
    assert os.listdir(tmp_path) == [] and lines(log) == []


def test_retention_keeps_the_newest_own_files_and_nothing_foreign(rs, gs, tmp_path, log):
    foreign = [tmp_path / n for n in ("notes.json", "result_x.json", "result_1_k.json", "other_1_k_20200101_000000_000.json")]
    for p in foreign:
        p.write_text("{}")
    (tmp_path / "result_1_k_20200101_000000_000.json.tmp").write_text("left behind")
    (tmp_path / "result_9_k_x.json").mkdir()  # matches the pattern, but is a folder
    h = handler(rs, gs, tmp_path, max_files=5)
    for n in range(9):
        h._save_result_to_file({"value": {"stream_key": "k"}, "frame_number": n})
        time.sleep(0.01)  # status-change times are only as fine as the kernel's clock tick
    assert len([n for n in os.listdir(tmp_path) if re.fullmatch(rf"result_\d_k_{TS}\.json", n)]) == 9
    h._save_result_to_file({"value": {"stream_key": "k"}, "frame_number": 9})
    own = sorted(n for n in os.listdir(tmp_path) if re.fullmatch(rf"result_\d_k_{TS}\.json", n))
    assert [n.split("_")[1] for n in own] == ["5", "6", "7", "8", "9"]
    assert all(p.exists() for p in foreign)
    assert (tmp_path / "result_1_k_20200101_000000_000.json.tmp").exists() and (tmp_path / "result_9_k_x.json").is_dir()
    removed = [m for m in lines(log, logging.DEBUG) if m.startswith("Removed old result file: ")]
    assert sorted(m.rsplit("/", 1)[0] for m in removed) == ["Removed old result file: " + str(tmp_path)] * 5
    assert sorted(m.rsplit("/", 1)[1].split("_")[1] for m in removed) == ["0", "1", "2", "3", "4"]


@pytest.mark.parametrize("max_files, saves, left, pattern", [
    (None, 20, 20, None), (1, 10, 1, None), (5, 20, 5, None), (30, 20, 20, None),
    # Every save after the first takes a name set apart with "-n": retention counts those too.
    (5, 20, 5, "latest.json"), (5, 20, 5, "{stream_key}.json"),
])
def test_retention_counts(rs, gs, tmp_path, max_files, saves, left, pattern):
    h = handler(rs, gs, tmp_path, max_files=max_files, **({"filename_pattern": pattern} if pattern else {}))
    for n in range(saves):
        h._save_result_to_file({"value": {"stream_key": "k"}, "frame_number": n})
    assert len(os.listdir(tmp_path)) == left


def test_retention_orders_by_status_change_time(rs, gs, tmp_path):
    h = handler(rs, gs, tmp_path, max_files=2, filename_pattern="r{frame_number}.json")
    for n in range(4):
        h._save_result_to_file({"value": {}, "frame_number": n})
    # Re-touch in another order: ctime follows the latest touch.
    for name in ("r2.json", "r0.json", "r3.json", "r1.json"):
        time.sleep(0.01)
        os.chmod(tmp_path / name, 0o644)
    h._cleanup_old_files()
    assert sorted(os.listdir(tmp_path)) == ["r1.json", "r3.json"]


def test_retention_with_folder_pattern_matches_nothing(rs, gs, tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "k.json").write_text("{}")
    h = handler(rs, gs, tmp_path, max_files=1, filename_pattern="sub/{stream_key}.json")
    h._save_result_to_file({"value": {"stream_key": "k"}})
    h._cleanup_old_files()
    assert os.listdir(tmp_path / "sub") == ["k.json"] and (tmp_path / "k.json").exists()


def test_retention_with_a_pattern_not_ending_in_json_deletes_nothing(rs, gs, tmp_path):
    # Such a handler writes no ".json" files, so every ".json" file here is another program's.
    for name in ("rforeign.json", "report.json"):
        (tmp_path / name).write_text("{}")
    h = handler(rs, gs, tmp_path, max_files=1, filename_pattern="r{frame_number}")
    for n in range(10):
        h._save_result_to_file({"value": {}, "frame_number": n})
    assert sorted(os.listdir(tmp_path)) == sorted(["report.json", "rforeign.json"] + [f"r{n}" for n in range(10)])


def test_cleanup_never_raises(rs, gs, tmp_path, log):
    h = handler(rs, gs, tmp_path / "gone", max_files=1)
    os.rmdir(tmp_path / "gone")
    h._cleanup_old_files()
    h.output_config.file_config = None
    h._cleanup_old_files()
    warnings = lines(log, logging.WARNING)
    assert warnings[0].startswith("Error during file cleanup: [Errno 2] No such file or directory")
    assert warnings[1] == "Error during file cleanup: 'NoneType' object has no attribute 'directory'"


def random_value(rng, depth=0):
    import collections
    import enum

    class Colour(enum.IntEnum):
        RED = 1

    class Text(str):
        pass

    leaves = [lambda: rng.randint(-10**20, 10**20), lambda: rng.random() * 10 ** rng.randint(-30, 30),
              lambda: rng.choice([None, True, False, float("nan"), -0.0, Colour.RED, Text("sub\u00e9")]),
              lambda: "".join(chr(rng.choice([rng.randint(0, 0x7f), rng.randint(0x80, 0xffff),
                                              rng.randint(0x10000, 0x10ffff)])) for _ in range(rng.randint(0, 8))),
              lambda: bytes(rng.randint(0, 255) for _ in range(3)), lambda: datetime.time(1, 2, 3)]
    if depth > 3 or rng.random() < 0.4:
        return rng.choice(leaves)()
    kind = rng.randint(0, 4)
    items = [random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    if kind == 0:
        return items
    if kind == 1:
        return tuple(items)
    keys = [rng.choice([lambda: random_value(rng, 9), lambda: rng.randint(-5, 5), lambda: None, lambda: 1.5,
                        lambda: True])() for _ in items]
    keys = [k if not isinstance(k, (bytes, datetime.time)) else str(k) for k in keys]
    made = dict(zip(keys, items))
    return collections.OrderedDict(made) if kind == 2 else made


def test_random_values_match_python_in_both_layouts(rs, gs, tmp_path, monkeypatch):
    import random
    sent = []

    class Recorder:
        def __init__(self, conf):
            pass

        def produce(self, topic, key, value):
            sent.append(value)

        def poll(self, timeout):
            pass

    monkeypatch.setattr(rs, "Producer", Recorder)
    rng = random.Random(1234)
    config = gs.OutputConfig(type=gs.OutputType.BOTH,
                             file_config=gs.FileOutputConfig(directory=str(tmp_path), filename_pattern="{frame_number}.json"),
                             kafka_config=gs.KafkaOutputConfig(topic="t", bootstrap_servers="b"))
    h = rs.StreamingResultsHandler(None, config, None, "svc")
    h._setup_output()
    for n in range(300):
        result = {"value": {}, "frame_number": n, "x": random_value(rng)}
        h._save_result_to_file(result)
        h._send_result_to_kafka(result)
        data = (tmp_path / f"{n}.json").read_bytes()
        stamp = json.loads(data)["timestamp"]
        expected = {"timestamp": stamp, "service_id": "svc", "stream_key": None, "result": result}
        assert data == json.dumps(expected, indent=2, default=str).encode(), n
        doc = {"timestamp": json.loads(sent[-1])["timestamp"], "service_id": "svc", "result": result}
        assert sent[-1] == json.dumps(doc, default=str).encode(), n


def test_a_folder_removed_mid_run_is_made_again_and_a_file_in_its_place_fails(run, file_output, tmp_path, log):
    out = tmp_path / "out"
    after = {1: "remove", 3: "remove", 4: "file"}  # done by the callback of that result
    seen = []

    def callback(result):
        n = result["frame_number"]
        seen.append((n, sorted(os.listdir(out)) if out.is_dir() else None))
        if after.get(n) == "remove":
            shutil.rmtree(out)
        elif after.get(n) == "file":
            shutil.rmtree(out)
            out.write_text("not a folder")

    results = [{"value": {"stream_key": f"k{n}"}, "frame_number": n} for n in range(7)]
    h = run(results, file_output(filename_pattern="{stream_key}.json"), result_callback=callback)
    assert [n for n, _ in seen] == list(range(7))
    assert [names for _, names in seen] == [
        ["k0.json"], ["k0.json", "k1.json"], ["k2.json"], ["k2.json", "k3.json"], ["k4.json"], None, None]
    assert out.read_text() == "not a folder" and h._file_counter == 5
    assert lines(log, logging.WARNING) == [f"Output directory was missing, made it again: {out}"] * 2
    assert h.stats["errors"] == 2 and "Not a directory" in h.stats["last_error"]
    failed = [m for m in lines(log, logging.ERROR) if m.startswith("Failed to save result to file: ")]
    assert len(failed) == 2
    for n, m in zip((5, 6), failed):
        assert re.fullmatch(rf"Failed to save result to file: \[Errno 20\] Not a directory: "
                            rf"'{re.escape(str(out))}/partial-\d+-[0-9a-f]{{16}}-\d+\.tmp' -> '{re.escape(str(out))}/k{n}\.json'",
                            m), m


def name_room(directory):
    """The longest result file name the folder takes."""
    return os.pathconf(directory, "PC_NAME_MAX")


def test_any_text_key_names_a_file(run, file_output, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    fixed = len("result_0__20250131_142530_123.json")
    room = name_room(out)
    keys = {
        "lone surrogates": ("a\ud800b\udcffc\udc80", "a_b_c_"),
        "short": ("cam-1", "cam-1"),
        "fits exactly": ("f" * (room - fixed), "f" * (room - fixed)),
        "one byte too long": ("g" * (room - fixed + 1), None),
        "long": ("x" * 300, None),
        "long, other start": ("y" + "x" * 299, None),
        "long, two-byte letters": ("é" * 300, None),
        "long, four-byte letters and a surrogate": ("\U0001f600" * 99 + "\udfff", None),
    }
    results = [{"value": {"stream_key": key}, "frame_number": 0} for key, _ in keys.values()]
    got = []
    h = run(results, file_output(), result_callback=got.append)
    assert len(got) == len(keys) and h.stats["errors"] == 0 and h._file_counter == len(keys)
    by_key = {}
    for name in os.listdir(out):
        record = json.loads((out / name).read_bytes())
        by_key[record["stream_key"]] = (name, record["timestamp"])
    assert len(by_key) == len(keys)  # one file each, no temporary file left
    for what, (key, field) in keys.items():
        name, stamp = by_key[key]
        size = len(name.encode())  # a valid name is valid UTF-8 text
        assert size <= room and name.startswith("result_0_") and name.endswith(f"_{stamp}.json"), what
        if field is not None:
            assert name == f"result_0_{field}_{stamp}.json", what
            continue
        # Shortened to fit: a hash, then the key's own end, as much of it as there is room for.
        match = re.fullmatch(rf"result_0_([0-9a-f]{{16}})~(.*)_{stamp}\.json", name)
        assert match and key.replace("\udfff", "_").endswith(match.group(2)), what
        assert size >= room - 3, what  # cut at a letter's edge (up to four bytes), no shorter


def test_a_legacy_file_system_encoding_names_what_it_lacks_with_underscores(tmp_path):
    code = r"""if True:
        import json, os, sys
        from taloma_inference.deploy.client.feed_gateway import result_sink as rs, gateway_setup as gs
        config = gs.OutputConfig(type=gs.OutputType.FILE, file_config=gs.FileOutputConfig(
            directory=sys.argv[1], filename_pattern="{stream_key}.json"))
        h = rs.StreamingResultsHandler(None, config, None)
        for key in ("a\u00e9\u4e2db", "x\ud800y", "\u00e9" * 300):
            h._save_result_to_file({"value": {"stream_key": key}})
        print(json.dumps([sys.getfilesystemencoding(), sorted(os.listdir(sys.argv[1]))]))
    """
    env = dict(os.environ, LC_ALL="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0")
    done = subprocess.run([sys.executable, "-P", "-c", code, str(tmp_path)], capture_output=True, text=True,
                          env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    encoding, (cut, *short) = json.loads(done.stdout)
    assert encoding == "ascii" and short == ["a__b.json", "x_y.json"]
    assert re.fullmatch(r"[0-9a-f]{16}~_+\.json", cut) and len(cut) == name_room(tmp_path)


def test_long_keys_keep_their_own_files_and_retention_finds_them(rs, gs, tmp_path):
    # Two keys that differ only at their start, shortened to the same end: the hash keeps them apart;
    # the same key again takes a "-1" before ".json", shortened alike.
    h = handler(rs, gs, tmp_path, filename_pattern="{stream_key}.json")
    first, second = "a" + "x" * 400, "b" + "x" * 400
    for n, key in enumerate((first, second, first)):
        h._save_result_to_file({"value": {"stream_key": key}, "n": n})
    names = sorted(os.listdir(tmp_path))
    assert len(names) == 3 and all(len(n.encode()) <= name_room(tmp_path) for n in names)
    records = {json.loads((tmp_path / n).read_bytes())["result"]["n"]: (n, json.loads((tmp_path / n).read_bytes()))
               for n in names}
    assert [records[n][1]["stream_key"] for n in range(3)] == [first, second, first]
    assert re.fullmatch(r"[0-9a-f]{16}~x+\.json", records[0][0])
    assert re.fullmatch(r"[0-9a-f]{16}~x+-1\.json", records[2][0])

    kept = tmp_path / "kept"
    h = handler(rs, gs, kept, max_files=5)
    for n in range(20):
        h._save_result_to_file({"value": {"stream_key": f"{n}-" + "k" * 300}, "frame_number": n})
    assert len(os.listdir(kept)) == 5


DEFAULT_PATTERN = "result_{frame_number}_{stream_key}_{timestamp}.json"


@pytest.mark.parametrize("pattern, name", [
    (DEFAULT_PATTERN, rf"result_7_cam_{TS}(-\d+)?\.json"),  # most saves share their millisecond
    ("{stream_key}.json", r"cam(-\d+)?\.json"),
    ("same.json", r"same(-\d+)?\.json"),
    ("r{frame_number}", r"r7(-\d+)?"),
])
def test_results_that_make_one_name_each_keep_a_file(run, file_output, tmp_path, pattern, name):
    count = 1000
    results = [{"value": {"stream_key": "cam"}, "frame_number": 7, "n": n} for n in range(count)]
    h = run(results, file_output(filename_pattern=pattern))
    out = tmp_path / "out"
    names = os.listdir(out)
    assert h.stats["errors"] == 0 and h._file_counter == count
    assert all(re.fullmatch(name, n) for n in names), names
    assert sorted(json.loads((out / n).read_bytes())["result"]["n"] for n in names) == list(range(count))


def test_a_taken_name_is_never_replaced(rs, gs, tmp_path):
    foreign = {"cam.json": "first", "cam-2.json": "second"}
    for name, text in foreign.items():
        (tmp_path / name).write_text(text)
    h = handler(rs, gs, tmp_path, filename_pattern="{stream_key}.json")
    for n in range(3):
        h._save_result_to_file({"value": {"stream_key": "cam"}, "n": n})
    assert all((tmp_path / name).read_text() == text for name, text in foreign.items())
    own = sorted(set(os.listdir(tmp_path)) - set(foreign))
    assert len(own) == 3 and all(re.fullmatch(r"cam-\d+\.json", n) for n in own)
    assert sorted(json.loads((tmp_path / n).read_bytes())["result"]["n"] for n in own) == [0, 1, 2]


@pytest.mark.parametrize("pattern", [DEFAULT_PATTERN, "{stream_key}.json"])
def test_two_handlers_on_one_folder_keep_every_result(rs, DrainingFeed, file_output, tmp_path, pattern):
    # Two services on one camera: the same keys from two threads into one folder.
    count = 1500
    config = file_output(filename_pattern=pattern)
    handlers = []
    for service in ("a", "b"):
        feed = DrainingFeed(*[{"value": {"stream_key": "cam"}, "frame_number": 1, "n": n} for n in range(count)])
        feed.handler = rs.StreamingResultsHandler(feed, config, None, service)
        feed.handler._setup_output()
        handlers.append(feed.handler)
    threads = [threading.Thread(target=h._consume_results) for h in handlers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert [h.stats["errors"] for h in handlers] == [0, 0]
    out = tmp_path / "out"
    records = [json.loads((out / n).read_bytes()) for n in os.listdir(out)]
    assert sorted((r["service_id"], r["result"]["n"]) for r in records) == [
        (s, n) for s in ("a", "b") for n in range(count)]
