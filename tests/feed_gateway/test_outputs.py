import copy
import pickle

import pytest

PATTERN = "result_{frame_number}_{stream_key}_{timestamp}.json"


@pytest.mark.parametrize("build, message", [
    (lambda gs: gs.FileOutputConfig("", ""), "Directory cannot be empty"),
    (lambda gs: gs.FileOutputConfig(None), "Directory cannot be empty"),
    (lambda gs: gs.FileOutputConfig("d", ""), "Filename pattern cannot be empty"),
    (lambda gs: gs.FileOutputConfig("d", max_files=0), "Max files must be positive"),
    (lambda gs: gs.KafkaOutputConfig("", ""), "Topic cannot be empty"),
    (lambda gs: gs.KafkaOutputConfig("t", ""), "Bootstrap servers cannot be empty"),
    (lambda gs: gs.KafkaOutputConfig("t", "b", key_field=""), "Key field cannot be empty"),
    (lambda gs: gs.OutputConfig(gs.OutputType.FILE), "file_config is required when output type includes FILE"),
    (lambda gs: gs.OutputConfig(gs.OutputType.BOTH), "file_config is required when output type includes FILE"),
    (lambda gs: gs.OutputConfig(gs.OutputType.BOTH, file_config=gs.FileOutputConfig("d"), kafka_config={}),
     "kafka_config is required when output type includes KAFKA"),
    (lambda gs: gs.OutputConfig(gs.OutputType.KAFKA), "kafka_config is required when output type includes KAFKA"),
    (lambda gs: gs.OutputConfig(gs.OutputType.FILE, gs.FileOutputConfig("d"), apply_insight_rules=True),
     "insight_rules_config is required when apply_insight_rules is True"),
])
def test_record_checks(gs, build, message):
    with pytest.raises(ValueError) as err:
        build(gs)
    assert str(err.value) == message


def test_records_defaults_maps_and_copies(gs):
    f = gs.FileOutputConfig("out")
    assert (f.directory, f.filename_pattern, f.max_files) == ("out", PATTERN, None)
    assert list(f.to_dict().items()) == [("directory", "out"), ("filename_pattern", PATTERN), ("max_files", None)]
    k = gs.KafkaOutputConfig("t", "b", producer_config={"acks": "all", "nested": [1]})
    assert k.key_field == "stream_key"
    d = k.to_dict()
    assert list(d) == ["topic", "bootstrap_servers", "key_field", "producer_config"]
    d["producer_config"]["nested"].append(2)
    assert k.producer_config == {"acks": "all", "nested": [1]}
    assert gs.KafkaOutputConfig("t", "b") == gs.KafkaOutputConfig(topic="t", bootstrap_servers="b")

    o = gs.OutputConfig(gs.OutputType.FILE, f)
    assert o.to_dict() == {"type": "file", "file_config": f.to_dict(), "kafka_config": None,
                           "apply_insight_rules": False, "save_original_results": True}
    assert "insight_rules_config" not in o.to_dict()
    both = gs.OutputConfig(gs.OutputType.KAFKA, file_config=f, kafka_config=k)  # unused file settings stay
    assert both.to_dict()["file_config"] == f.to_dict() and both.to_dict()["kafka_config"]["topic"] == "t"
    for clone in (copy.deepcopy(both), pickle.loads(pickle.dumps(both))):
        assert clone == both and clone.kafka_config is not k


def test_output_config_reports_its_post_processing_map(gs):
    rules = gs.create_detection_post_processing_config()
    o = gs.OutputConfig(gs.OutputType.FILE, gs.FileOutputConfig("d"), insight_rules_config=rules,
                        apply_insight_rules=True)
    d = o.to_dict()
    assert list(d)[-1] == "insight_rules_config" and d["insight_rules_config"] == rules.to_dict()


@pytest.mark.parametrize("data, error, message", [
    ([], ValueError, "Input data must be a dictionary"),
    ("file", ValueError, "Input data must be a dictionary"),
    ({"type": "FILE"}, ValueError, "Invalid output type: FILE"),
    ({"type": "kafka"}, ValueError, "kafka_config is required when output type includes KAFKA"),
    ({"type": "both"}, ValueError, "file_config is required when output type includes FILE"),
    ({"type": "both", "file_config": {"directory": "d"}, "kafka_config": {}}, ValueError,
     "kafka_config is required when output type includes KAFKA"),
    ({"type": "file", "file_config": []}, ValueError, "Input data must be a dictionary"),
    ({"type": "file", "file_config": {"directory": ""}, "kafka_config": {"topic": ""}}, ValueError,
     "Directory cannot be empty"),
    ({"type": "kafka", "kafka_config": {"topic": "", "bootstrap_servers": "b"}}, ValueError, "Topic cannot be empty"),
    ({"type": "kafka", "kafka_config": {"topic": "t"}}, TypeError, "bootstrap_servers"),
    ({"type": "kafka", "kafka_config": {"topic": "t", "bootstrap_servers": "b"}, "apply_insight_rules": True},
     ValueError, "insight_rules_config is required when apply_insight_rules is True"),
    ({"type": "file", "file_config": {"directory": "d"}, "insight_rules_config": {"bogus": 1}}, ValueError,
     "Unknown configuration keys: bogus"),
    ({"file_config": {"directory": "d"}}, TypeError, "missing 1 required positional argument: 'type'"),
    ({"type": "file", "file_config": {"directory": "d"}, "extra": 1}, TypeError, "unexpected keyword argument 'extra'"),
])
def test_output_from_dict_errors(gs, data, error, message):
    before = copy.deepcopy(data)
    with pytest.raises(error) as err:
        gs.OutputConfig.from_dict(data)
    assert message in str(err.value)
    assert data == before


def test_sub_record_readers(gs):
    for cls in (gs.FileOutputConfig, gs.KafkaOutputConfig):
        with pytest.raises(ValueError, match="Input data must be a dictionary"):
            cls.from_dict([])
    with pytest.raises(TypeError):
        gs.KafkaOutputConfig.from_dict({"topic": "t"})
    with pytest.raises(ValueError, match="Topic cannot be empty"):
        gs.KafkaOutputConfig.from_dict({"topic": "", "bootstrap_servers": "b"})
    assert gs.FileOutputConfig.from_dict({"directory": "d", "max_files": 3}) == gs.FileOutputConfig("d", PATTERN, 3)


def test_output_from_dict_reads_and_round_trips(gs):
    data = {"type": "file", "file_config": {"directory": "d"}, "kafka_config": None}
    o = gs.OutputConfig.from_dict(data)
    assert data["type"] == "file"
    assert o.type is gs.OutputType.FILE and o.file_config == gs.FileOutputConfig("d")
    assert (o.kafka_config, o.apply_insight_rules, o.save_original_results) == (None, False, True)
    # an empty map is absent and held as None, so the record writes its map form again
    o = gs.OutputConfig.from_dict({"type": "file", "file_config": {"directory": "d"}, "kafka_config": {},
                                   "insight_rules_config": {}})
    assert o.kafka_config is None and o.insight_rules_config is None and o.to_dict()["kafka_config"] is None
    o = gs.OutputConfig.from_dict({"type": gs.OutputType.KAFKA,
                                   "kafka_config": {"topic": "t", "bootstrap_servers": "b"},
                                   "file_config": {"directory": "d"}})
    assert o.file_config == gs.FileOutputConfig("d")
    rules = gs.create_tracking_post_processing_config(tracking_zones={"door": [[0, 0], [1, 1]]})
    original = gs.create_dual_output("d", "t", "b", max_files=5, producer_config={"acks": "1"},
                                     insight_rules_config=rules, apply_insight_rules=True)
    again = gs.OutputConfig.from_dict(original.to_dict())
    assert again == original
    assert isinstance(again.insight_rules_config, gs.PostProcessingConfig)


def test_output_from_dict_calls_the_library_reader(gs, monkeypatch):
    seen = []
    original = gs.PostProcessingConfig.from_dict.__func__

    def wrapped(cls, data):
        seen.append(data)
        return original(cls, data)

    monkeypatch.setattr(gs.PostProcessingConfig, "from_dict", classmethod(wrapped))
    nested = {"usecase": "object_detection"}
    o = gs.OutputConfig.from_dict({"type": "file", "file_config": {"directory": "d"}, "insight_rules_config": nested})
    assert seen == [nested] and o.insight_rules_config.usecase == "object_detection"


def test_output_factories(gs):
    T = gs.OutputType
    o = gs.create_file_output("out")
    assert (o.type, o.file_config, o.kafka_config, o.insight_rules_config, o.apply_insight_rules,
            o.save_original_results) == (T.FILE, gs.FileOutputConfig("out", PATTERN, None), None, None, False, True)
    producer = {"acks": "all"}
    o = gs.create_kafka_output("t", "b", producer_config=producer)
    assert (o.type, o.file_config, o.apply_insight_rules, o.save_original_results) == (T.KAFKA, None, False, True)
    assert o.kafka_config.key_field == "stream_key" and o.kafka_config.producer_config is producer
    producer["linger.ms"] = 5
    assert o.kafka_config.producer_config["linger.ms"] == 5
    rules = gs.create_detection_post_processing_config()
    o = gs.create_file_output("out", None, 10, rules, True, False)
    assert o.insight_rules_config is rules and o.file_config.max_files == 10 and o.save_original_results is False
    o = gs.create_dual_output("d", "t", "b", "p_{stream_key}.json", 3, "camera", producer)
    d = o.to_dict()
    assert d["type"] == "both" and d["file_config"]["filename_pattern"] == "p_{stream_key}.json"
    assert d["kafka_config"]["key_field"] == "camera"
    assert gs.create_file_output("d", apply_insight_rules=0).apply_insight_rules == 0  # passed on untested


@pytest.mark.parametrize("call, error, message", [
    (lambda gs: gs.create_file_output(""), ValueError, "Directory cannot be empty"),
    (lambda gs: gs.create_file_output("d", ""), ValueError, "Filename pattern cannot be empty"),
    (lambda gs: gs.create_file_output("d", max_files=0), ValueError, "Max files must be positive"),
    (lambda gs: gs.create_file_output("d", apply_insight_rules=True), ValueError,
     "insight_rules_config is required when apply_insight_rules is True"),
    (lambda gs: gs.create_kafka_output("t", "b", ""), ValueError, "Key field cannot be empty"),
    (lambda gs: gs.create_kafka_output("", "b"), ValueError, "Topic cannot be empty"),
    (lambda gs: gs.create_dual_output("", "", ""), ValueError, "Directory cannot be empty"),
    (lambda gs: gs.create_dual_output("d", "", "b"), ValueError, "Topic cannot be empty"),
    (lambda gs: gs.create_dual_output("d", "t", ""), ValueError, "Bootstrap servers cannot be empty"),
    (lambda gs: gs.create_file_output(None), TypeError, "directory"),
    (lambda gs: gs.create_file_output("d", max_files=True), TypeError, "max_files"),
    (lambda gs: gs.create_file_output("d", filename_pattern=1), TypeError, "filename_pattern"),
    (lambda gs: gs.create_kafka_output("t", "b", None), TypeError, "key_field"),
    (lambda gs: gs.create_kafka_output("t"), TypeError, ""),
    (lambda gs: gs.create_dual_output("", "", "", kafka_key_field=None), TypeError, "kafka_key_field"),
    (lambda gs: gs.create_dual_output("d", "t", "b", bogus=1), TypeError, ""),
])
def test_output_factory_failures(gs, call, error, message):
    with pytest.raises(error) as err:
        call(gs)
    assert message in str(err.value)


def test_map_forms_copy_as_deepcopy_does(gs):
    shared = [1]
    cyclic = {"a": shared, "b": shared}
    cyclic["self"] = cyclic
    out = gs.KafkaOutputConfig("t", "b", producer_config=cyclic).to_dict()["producer_config"]
    assert out["a"] is out["b"] and out["a"] is not shared and out["self"] is out
    mixed = {"t": (1, [2]), "s": {3}}
    out = gs.KafkaOutputConfig("t", "b", producer_config=mixed).to_dict()["producer_config"]
    assert out == mixed and out["t"][1] is not mixed["t"][1]
    deep = current = []
    for _ in range(300):
        current.append([])
        current = current[0]
    out = gs.KafkaOutputConfig("t", "b", producer_config=deep).to_dict()["producer_config"]
    assert out == deep and out is not deep
