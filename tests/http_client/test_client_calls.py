"""Inference calls on both roads against scripted loopback servers: forms on the wire,
replies, retries over HTTP-layer failures, redirects, setup failures, the input file
and cancellation."""
import asyncio
import base64
import logging
import traceback

import pytest

import httpx
from http_kit import (DROP, HOLD, has_ipv6, open_descriptors_of, redirect, refused_instance, reply, root_lines)

KEY = "key-1"


@pytest.fixture
def input_file(tmp_path):
    path = tmp_path / "frame.jpg"
    path.write_bytes(bytes(range(256)) * 300)  # 76.8 KB, more than one read chunk
    return str(path)


@pytest.fixture
def refused():
    sock, instance = refused_instance()
    yield instance
    sock.close()


def test_a_file_goes_as_a_multipart_part_with_the_fields_in_order(road, serve, input_file, debug_logs):
    server = serve(reply({"status": 1, "message": "Request success", "result": {"n": 3},
                          "insight_rules_applied": False}))
    c = road.client(server.instance())
    result = road.call(c, auth_key=KEY, input_path=input_file, extra_params={"threshold": 0.5},
                       apply_insight_rules=True)
    assert result == {"n": 3}
    (seen,) = server.seen
    assert (seen.method, seen.path) == ("POST", "/inference")
    assert seen.content_type.startswith("multipart/form-data")
    assert seen.fields == [("auth_key", KEY), ("apply_insight_rules", "true"),
                           ("extra_params", '{"threshold": 0.5}')]
    with open(input_file, "rb") as f:
        assert seen.files == [("input", "frame.jpg", f.read())]
    lines = root_lines(debug_logs, logging.DEBUG)
    assert lines[-3:] == [f"Selected client 0 ({server.url}) from 1 available clients",
                          f"{road.t['making']} {server.url} (attempt 1/3)", road.t["success"]]


def test_bytes_carry_a_file_name_and_a_url_alone_goes_url_encoded(road, serve):
    server = serve()
    c = road.client(server.instance())
    road.call(c, auth_key=KEY, input_bytes=b"\x00\x01raw")
    road.call(c, auth_key=KEY, input_url="http://peer.local/a.jpg?x=1&y=2")
    with_bytes, by_url = server.seen
    assert [(name, content) for name, _, content in with_bytes.files] == [("input", b"\x00\x01raw")]
    assert with_bytes.files[0][1]  # a file name, or the route would read the part as text
    assert by_url.content_type == "application/x-www-form-urlencoded"
    assert by_url.files == [] and by_url.fields == [
        ("auth_key", KEY), ("apply_insight_rules", "false"), ("inputUrl", "http://peer.local/a.jpg?x=1&y=2")]


@pytest.mark.parametrize("status, body, outcome", [
    (200, {"result": None}, None),
    (500, {"result": {"late": True}, "detail": "odd"}, {"late": True}),  # the status is not looked at
    (200, {"status": 1}, "{'status': 1}"),
    (400, {"detail": "No input provided"}, "{'detail': 'No input provided'}"),
    (401, {"detail": "Invalid or missing auth key"}, "{'detail': 'Invalid or missing auth key'}"),
    (503, {"detail": "Server is shutting down"}, "{'detail': 'Server is shutting down'}"),
])
def test_every_answer_is_judged_by_its_body_after_one_attempt(road, serve, caplog, status, body, outcome):
    first, second = serve(reply(body, status)), serve()
    c = road.client(first.instance(), second.instance())
    if "result" in body:
        assert road.call(c, auth_key=KEY, input_bytes=b"x") == outcome
        return
    with pytest.raises(Exception) as err:
        road.call(c, auth_key=KEY, input_bytes=b"x")
    reply_failure = road.t["reply_failed"] + outcome
    assert str(err.value) == road.t["all_failed"] + reply_failure
    assert err.value.__cause__ is None and err.value.__context__ is None
    assert second.seen == [] and len(first.seen) == 1
    assert root_lines(caplog, logging.ERROR) == [
        reply_failure, f"{road.t['failed_on']} {first.url}: {reply_failure}", str(err.value)]
    assert c.client_number == 1  # one attempt moved the rotation once


@pytest.mark.parametrize("raw, fails_with", [
    (b"<html>bad gateway</html>", "Expecting value"),
    (b"[1, 2]", "resp_json"),
    (b'"text"', "resp_json"),
    (b"", "Expecting value"),
])
def test_a_body_that_is_no_json_map_ends_the_call(road, serve, caplog, raw, fails_with):
    first, second = serve(reply(raw=raw, status=502)), serve()
    c = road.client(first.instance(), second.instance())
    with pytest.raises(Exception) as err:
        road.call(c, auth_key=KEY, input_bytes=b"x")
    assert str(err.value).startswith(road.t["all_failed"]) and fails_with in str(err.value)
    assert second.seen == []
    assert any(m.startswith(f"{road.t['failed_on']} {first.url}: ") for m in root_lines(caplog, logging.ERROR))


def test_refused_timed_out_then_answered(road, serve, caplog):
    """A refuses, B times out, A answers: the result comes back, two warnings, and the
    next call starts at B."""
    sock, a = refused_instance()
    a_servers = []

    def hold_and_open_a(seen):
        sock.close()  # A starts listening on the port that refused
        a_servers.append(serve(reply({"result": "from A"}), port=a["port"]))
        return HOLD

    b = serve(hold_and_open_a)
    field, short = road.short_timeout()
    c = road.client(a, b.instance(), **{field: short})
    a_url, b_url = (e["url"] for e in c.clients)
    assert road.call(c, auth_key=KEY, input_bytes=b"x", max_retries=2) == "from A"
    warnings = root_lines(caplog, logging.WARNING)
    assert [w.split(": ")[0] for w in warnings] == [f"{road.t['retry']} {a_url} failed (attempt 1/3)",
                                                    f"{road.t['retry']} {b_url} failed (attempt 2/3)"]
    assert c.client_number == 1 and len(a_servers[0].seen) == 1


def test_http_layer_failures_move_on_to_the_next_endpoint(road, serve, refused, caplog):
    holding, dropping = serve(HOLD), serve(DROP)
    answering = serve(reply({"result": "answered"}))
    field, short = road.short_timeout()
    c = road.client(refused, holding.instance(), dropping.instance(), answering.instance(), **{field: short})
    urls = [e["url"] for e in c.clients]
    assert road.call(c, auth_key=KEY, input_bytes=b"x", max_retries=3) == "answered"
    warnings = root_lines(caplog, logging.WARNING)
    assert [w.split(" failed ")[0] for w in warnings] == [f"{road.t['retry']} {u}" for u in urls[:3]]
    assert [w.split(" failed ")[1].split(":")[0] for w in warnings] == ["(attempt 1/4)", "(attempt 2/4)",
                                                                        "(attempt 3/4)"]
    assert "Server disconnected" in warnings[2]
    assert root_lines(caplog, logging.ERROR) == []
    assert (len(holding.seen), len(dropping.seen), len(answering.seen)) == (1, 1, 1)
    assert c.client_number == 0


def test_the_next_call_goes_on_from_where_the_rotation_stands(road, serve, refused, caplog):
    a, b = serve(reply({"result": "A"})), serve(reply({"result": "B"}))
    c = road.client(refused, a.instance(), b.instance())
    assert road.call(c, auth_key=KEY, input_bytes=b"x") == "A"  # refused, then A
    assert road.call(c, auth_key=KEY, input_bytes=b"x") == "B"
    assert road.call(c, auth_key=KEY, input_bytes=b"x") == "A"  # refused again on the way
    assert len(root_lines(caplog, logging.WARNING)) == 2


@pytest.mark.parametrize("max_retries, attempts", [(0, 1), (3, 4), (-1, 0)])
def test_max_retries_bounds_the_attempts(road, refused, caplog, max_retries, attempts):
    c = road.client(refused)
    with pytest.raises(Exception) as err:
        road.call(c, auth_key=KEY, input_bytes=b"x", max_retries=max_retries)
    warnings, errors = root_lines(caplog, logging.WARNING), root_lines(caplog, logging.ERROR)
    assert len(warnings) == max(attempts - 1, 0)
    if attempts == 0:
        assert str(err.value) == road.t["all_failed"] + "None"
        assert errors == [str(err.value)] and c.client_number == 0 and c.client is None
        return
    assert str(err.value).startswith(road.t["all_failed"])
    assert any(w in str(err.value).lower() for w in ("refused", "connection attempts failed"))
    assert errors[0].startswith(f"{road.t['exhausted']} {c.clients[0]['url']}: ")
    assert errors[1:] == [str(err.value)] and err.value.__cause__ is None


def test_every_attempt_sends_the_whole_input(road, serve, input_file):
    with open(input_file, "rb") as f:
        content = f.read()
    for kwargs, expected in [(dict(input_path=input_file), content), (dict(input_bytes=b"B" * 70000), b"B" * 70000)]:
        dropping, answering = serve(DROP), serve(reply({"result": "ok"}))
        c = road.client(dropping.instance(), answering.instance())
        assert road.call(c, auth_key=KEY, **kwargs) == "ok"
        assert [s.files[0][2] for s in dropping.seen + answering.seen] == [expected, expected]


@pytest.mark.parametrize("status", [307, 308])
@pytest.mark.parametrize("absolute", [False, True])
def test_redirects_within_the_origin_keep_method_and_form(road, serve, input_file, status, absolute):
    def script(seen):
        if seen.path == "/inference":
            target = "/v2/inference"
            return redirect(status, (server.origin + target) if absolute else target)
        return reply({"result": "moved"})

    server = serve(script)
    c = road.client(server.instance())
    assert road.call(c, auth_key=KEY, input_path=input_file, extra_params={"a": 1}) == "moved"
    first, second = server.seen
    assert second.path == "/v2/inference" and second.method == "POST"
    assert (second.fields, second.files) == (first.fields, first.files) and second.files[0][2]


def test_a_see_other_redirect_goes_as_httpx_sends_it(road, serve):
    server = serve(lambda seen: redirect(303, "/done") if seen.method == "POST" else reply({"result": seen.method}))
    c = road.client(server.instance())
    assert road.call(c, auth_key=KEY, input_bytes=b"x") == "GET"


@pytest.mark.parametrize("body, last_error", [
    (b"", "Expecting value"),
    (b'{"detail": "moved elsewhere"}', "Inference failed, response: {'detail': 'moved elsewhere'}"),
])
def test_a_redirect_to_another_origin_is_not_followed(road, serve, body, last_error):
    elsewhere, next_endpoint = serve(), serve()
    leaving = serve(redirect(307, elsewhere.url, body))
    c = road.client(leaving.instance(), next_endpoint.instance())
    with pytest.raises(Exception) as err:
        road.call(c, auth_key=KEY, input_bytes=b"x")
    assert str(err.value).startswith(road.t["all_failed"]) and last_error in str(err.value)
    assert elsewhere.seen == [] and next_endpoint.seen == [] and len(leaving.seen) == 1


def test_localhost_is_another_origin_than_its_address(road, serve):
    # Same port, other host name: not the origin the key was sent to.
    leaving = serve(lambda seen: redirect(308, f"http://localhost:{leaving.port}/inference"))
    c = road.client(leaving.instance())
    with pytest.raises(Exception):
        road.call(c, auth_key=KEY, input_bytes=b"x", max_retries=0)
    assert len(leaving.seen) == 1


def test_a_redirect_loop_is_an_http_layer_failure_of_its_attempt(road, serve, caplog):
    looping, answering = serve(redirect(307, "/inference")), serve(reply({"result": "ok"}))
    c = road.client(looping.instance(), answering.instance())
    (c.async_client if road.runner else c.http_client).max_redirects = 3
    assert road.call(c, auth_key=KEY, input_bytes=b"x") == "ok"
    assert len(looping.seen) == 4  # the post and three hops
    (warning,) = root_lines(caplog, logging.WARNING)
    assert warning.endswith("(attempt 1/3): Exceeded maximum allowed redirects.")


@pytest.mark.parametrize("case", ["no clients", "no key", "no input", "missing file"])
def test_setup_failures_make_no_request(road, serve, caplog, debug_logs, tmp_path, case):
    server = serve()
    c = road.client() if case == "no clients" else road.client(server.instance())
    kwargs = {"no clients": dict(auth_key=KEY, input_bytes=b"x"),
              "no key": dict(input_bytes=b"x"),
              "no input": dict(auth_key=KEY),
              "missing file": dict(auth_key=KEY, input_path=str(tmp_path / "absent.jpg"))}[case]
    with pytest.raises(Exception) as err:
        road.call(c, **kwargs)
    cause = err.value.__cause__
    expected_cause = {"no clients": RuntimeError, "no key": ValueError, "no input": ValueError,
                      "missing file": FileNotFoundError}[case]
    assert type(err.value) is Exception and type(cause) is expected_cause
    assert str(err.value) == road.t["setup"] + str(cause)
    assert root_lines(caplog, logging.ERROR)[-1] == str(err.value)
    assert server.seen == [] and not any(m.startswith(road.t["making"]) for m in root_lines(debug_logs))
    assert c.client_number == 0


def test_the_input_file_is_closed_at_every_ending(road, serve, input_file, refused):
    good, refusing = serve(reply({"result": 1})), serve(reply({"detail": "no"}, 400))
    for instance, kwargs in [(good.instance(), {}), (refusing.instance(), {}), (refused, {}),
                             (good.instance(), dict(extra_params={"bad": object()}))]:
        c = road.client(instance)
        try:
            road.call(c, auth_key=KEY, input_path=input_file, max_retries=0, **kwargs)
        except Exception:
            pass
        assert open_descriptors_of(input_file) == []


def test_a_closed_client_ends_the_call_after_one_attempt(road, serve, caplog):
    first, second = serve(), serve()
    c = road.client(first.instance(), second.instance())
    if road.runner:
        road.run(c.aclose())
    else:
        c.close()
    with pytest.raises(Exception) as err:
        road.call(c, auth_key=KEY, input_bytes=b"x")
    assert "client has been closed" in str(err.value)
    assert first.seen == second.seen == [] and root_lines(caplog, logging.WARNING) == []


def test_cancellation_mid_post_passes_unlogged_and_closes_the_file(serve, input_file, caplog):
    holding = serve(HOLD)

    async def scenario():
        from taloma_inference.deploy.client.http_predict import ClientUtils
        c = ClientUtils()
        c.refresh_instances_info([holding.instance()])
        task = asyncio.ensure_future(c.async_inference(KEY, input_path=input_file))
        await asyncio.get_running_loop().run_in_executor(None, holding.got_request.wait, 10)
        assert open_descriptors_of(input_file)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await c.aclose()

    asyncio.run(scenario())
    assert open_descriptors_of(input_file) == []
    assert root_lines(caplog, logging.WARNING) == []


def test_concurrent_calls_on_one_loop_share_the_rotation(serve):
    servers = [serve(reply({"result": i})) for i in range(3)]

    async def scenario():
        from taloma_inference.deploy.client.http_predict import ClientUtils
        c = ClientUtils()
        c.refresh_instances_info([s.instance() for s in servers])
        results = await asyncio.gather(*(c.async_inference(KEY, input_bytes=b"x") for _ in range(6)))
        await c.aclose()
        return results

    assert sorted(asyncio.run(scenario())) == [0, 0, 1, 1, 2, 2]


@pytest.mark.skipif(not has_ipv6(), reason="no IPv6 loopback on this machine")
def test_an_ipv6_instance(road, serve):
    server = serve(reply({"result": "v6"}), host="::1")
    c = road.client(server.instance())
    assert c.clients[0]["url"] == f"http://[::1]:{server.port}/inference"
    assert road.call(c, auth_key=KEY, input_bytes=b"x") == "v6"


def test_the_blocking_loop_with_its_flag_returns_the_reply_object(serve, caplog, refused):
    server = serve(reply({"detail": "not judged"}, 418))
    from taloma_inference.deploy.client.http_predict import ClientUtils
    c = ClientUtils()
    c.refresh_instances_info([refused, server.instance()])
    files, data = c._prepare_request_data(KEY, input_bytes=b"x")
    response = c._perform_inference_with_retries(files, data, 1, is_async=True)
    assert response.status_code == 418
    assert root_lines(caplog, logging.WARNING)[0].startswith("Async Request to ")
    c.close()


def test_a_keyboard_interrupt_passes_unchanged(serve, input_file, caplog):
    from taloma_inference.deploy.client.http_predict import ClientUtils
    server = serve()
    c = ClientUtils()
    c.refresh_instances_info([server.instance()])

    class Interrupting:
        def post(self, *args, **kwargs):
            raise KeyboardInterrupt

    c.http_client = Interrupting()
    with pytest.raises(KeyboardInterrupt):
        c.inference(KEY, input_path=input_file)
    assert open_descriptors_of(input_file) == [] and root_lines(caplog) == []


def test_a_subclass_overrides_the_steps_of_a_call(road, serve):
    from taloma_inference.deploy.client.http_predict import ClientUtils

    class Tagging(ClientUtils):
        def _handle_response(self, resp_json, is_async=False):
            return ("tagged", super()._handle_response(resp_json, is_async))

        def _get_client(self):
            self.picks = getattr(self, "picks", 0) + 1
            return super()._get_client()

    server = serve(reply({"result": 5}))
    c = Tagging()
    c.refresh_instances_info([server.instance()])
    road.clients.append(c)
    assert road.call(c, auth_key=KEY, input_bytes=b"x") == ("tagged", 5) and c.picks == 1


SECRET = "S3CRET"


@pytest.mark.parametrize("setting", ["ip_address", "clients"])
@pytest.mark.parametrize("outcome", ["answer", "reply quoting a url", "http layer", "invalid url"])
def test_credentials_in_endpoint_urls_reach_the_request_only(road, serve, refused, caplog, capsys, setting, outcome):
    """User information in an endpoint's URL goes to the server as basic authentication
    (redirects within the origin too), and into no log record (httpx's own included), printed line or error text."""
    caplog.set_level(logging.DEBUG)
    quoting = reply({"detail": f"Error fetching input URL: for url 'http://bob:{SECRET}@files/x.jpg'"}, 400)
    answering = (redirect(307, "/next"), reply({"result": "ok"}))
    server = serve(quoting) if outcome == "reply quoting a url" else serve(*answering)
    port = refused["port"] if outcome == "http layer" else server.port
    if outcome == "invalid url":
        port = "notaport"
    if setting == "ip_address":
        c = road.client(dict(server.instance(), ip_address=f"alice:{SECRET}@127.0.0.1", port=port))
    else:
        c = road.client(clients=[{"url": f"http://alice:{SECRET}@127.0.0.1:{port}/inference", "instance_id": "i"}])
    shown = f"http://127.0.0.1:{port}/inference"
    error = None
    try:
        assert road.call(c, auth_key=KEY, input_bytes=b"x", max_retries=1) == "ok"
    except Exception as e:
        error = e
    assert (error is None) == (outcome == "answer")
    if outcome == "answer":
        basic = "Basic " + base64.b64encode(f"alice:{SECRET}".encode()).decode()
        assert [(seen.path, seen.headers["Authorization"]) for seen in server.seen] == [("/inference", basic),
                                                                                         ("/next", basic)]
    else:
        assert str(error).startswith(road.t["all_failed"]) and error.__cause__ is None
    out, err = capsys.readouterr()
    texts = [r.getMessage() for r in caplog.records] + [out, err, str(error)]
    assert not [t for t in texts if SECRET in t]
    assert any(m.startswith(f"{road.t['making']} {shown} ") for m in root_lines(caplog))


def exception_texts(error):
    """The texts of `error` and of every error its cause or context chain reaches."""
    texts, todo, seen = ["".join(traceback.format_exception(error))], [error], set()
    while todo:
        e = todo.pop()
        if e is None or id(e) in seen:
            continue
        seen.add(id(e))
        texts += [str(e), repr(e), repr(e.args)]
        todo += [e.__cause__, e.__context__]
    return texts


# (the password as written in the URL, as the server decodes it); None: the URL does not
# parse as meant, as httpx would read "S3CRET" as the port or host.
PASSWORD_SHAPES = [
    ("S3CRET", "S3CRET"),
    ("S3CRET%23%2F%3F%40TAIL", "S3CRET#/?@TAIL"),
    ("S3CRET@TAIL", "S3CRET@TAIL"),
    ("S3CRET#TAIL", None),
    ("S3CRET/TAIL", None),
    ("S3CRET?TAIL", None),
]


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
@pytest.mark.parametrize("written, password", PASSWORD_SHAPES)
def test_no_text_shows_the_password_whatever_its_shape(road, serve, caplog, capsys, written, password, host):
    """A reply quoting the credentials the request carried (decoded, as written, in a URL)
    and a URL that does not parse as meant show the password in no log record, printed
    line, error text or cause chain. Such a URL makes no request."""
    if ":" in host and not has_ipv6():
        pytest.skip("no IPv6 loopback")
    caplog.set_level(logging.DEBUG)

    def quoting(seen):
        user_pass = base64.b64decode(seen.headers["Authorization"].split()[1]).decode()
        return reply({"detail": f"refused {user_pass} (as written alice:{written}) "
                                f"fetching http://{user_pass}@files/x.jpg"}, 401)

    server = serve(quoting, host=host)
    url = f"http://alice:{written}@{server.origin.split('//')[1]}/inference"
    c = road.client(clients=[{"url": url, "instance_id": "i"}])
    with pytest.raises(Exception) as err:
        road.call(c, auth_key=KEY, input_bytes=b"x", max_retries=1)
    errors = [err.value]
    if password is None:
        assert server.seen == [] and "its user information does not parse" in str(err.value)
        # The step that posts raises httpx's own kind, with no cause or context quoting httpx's reading.
        with pytest.raises(httpx.InvalidURL) as direct:
            if road.runner:
                road.run(c._make_async_inference_request(c.async_client, url, {}, {"auth_key": KEY}))
            else:
                c._make_inference_request(c.http_client, url, {}, {"auth_key": KEY})
        errors.append(direct.value)
    else:
        sent = base64.b64decode(server.seen[0].headers["Authorization"].split()[1]).decode()
        assert sent == f"alice:{password}" and road.t["reply_failed"] + "{'detail': 'refused alice:***" in str(err.value)
    out, printed_err = capsys.readouterr()
    texts = [r.getMessage() for r in caplog.records] + [out, printed_err]
    texts += [t for e in errors for t in exception_texts(e)]
    assert not [t for t in texts if "S3CRET" in t or "TAIL" in t]


@pytest.mark.parametrize("max_retries", [10**30, 2**63 - 1])
def test_a_retry_count_that_does_not_fit_is_refused_at_the_call(road, serve, caplog, max_retries):
    server = serve()
    c = road.client(server.instance())
    with pytest.raises(ValueError, match="^max_retries must be at most 9223372036854775806$"):
        road.call(c, auth_key=KEY, input_bytes=b"x", max_retries=max_retries)
    loop = (c._perform_async_inference_with_retries if road.runner
            else c._perform_inference_with_retries)
    with pytest.raises(ValueError, match="^max_retries must be at most"):
        loop({}, {}, max_retries)
    assert server.seen == [] and root_lines(caplog) == [] and c.client_number == 0


@pytest.mark.parametrize("max_retries, attempts", [(2**63 - 2, "1/9223372036854775807"), (-10**30, None)])
def test_retry_counts_at_the_edges(road, serve, debug_logs, max_retries, attempts):
    server = serve()
    c = road.client(server.instance())
    if attempts is None:  # below 0: no attempt, however far
        with pytest.raises(Exception, match="Last error: None$"):
            road.call(c, auth_key=KEY, input_bytes=b"x", max_retries=max_retries)
        assert server.seen == []
        return
    assert road.call(c, auth_key=KEY, input_bytes=b"x", max_retries=max_retries) == "ok"
    assert f"{road.t['making']} {server.url} (attempt {attempts})" in root_lines(debug_logs)
