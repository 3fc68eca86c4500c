"""Web search tool: the Instant Answer fallback against a real local HTTP server, and the
duckduckgo_search client path through a stand-in module (the real one needs the internet)."""

import http.server
import json
import sys
import threading
import types

import pytest

from velmora import cli
from velmora.tools import search
from velmora.tools.base import Tool, ToolResult

WebSearchTool = search.WebSearchTool
HINT = " (install duckduckgo-search for better results)"


class InstantAnswerServer(http.server.ThreadingHTTPServer):
    status = 200
    body = b"{}"
    requests: list


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.requests.append((self.path, dict(self.headers)))
        self.send_response(self.server.status)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(self.server.body)

    def log_message(self, *args):
        pass


@pytest.fixture
def server(monkeypatch):
    """A local Instant Answer service; the library client is made unimportable."""
    monkeypatch.setitem(sys.modules, "duckduckgo_search", None)
    srv = InstantAnswerServer(("127.0.0.1", 0), Handler)
    srv.requests = []
    thread = threading.Thread(target=srv.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    monkeypatch.setattr(WebSearchTool, "instant_answer_url", f"http://127.0.0.1:{srv.server_port}/")

    def reply(payload, status=200):
        srv.status = status
        srv.body = payload if isinstance(payload, bytes) else json.dumps(payload).encode()

    srv.reply = reply
    yield srv
    srv.shutdown()
    srv.server_close()


def topic(text=None, url=None):
    t = {"Result": "<a>...</a>"}
    if text is not None:
        t["Text"] = text
    if url is not None:
        t["FirstURL"] = url
    return t


def test_fallback_numbers_abstract_then_topics_and_sends_an_encoded_query(server):
    server.reply({
        "Heading": "Python", "Abstract": "A language.", "AbstractURL": "https://e.org/py",
        "RelatedTopics": [topic("T1", "https://e.org/1"), topic("T2", "https://e.org/2"), topic("T3"),
                          topic("T4", "https://e.org/4")],
    })
    result = WebSearchTool().execute(query="python & rust/go", max_results=3)
    assert result == ToolResult(content=(
        "1. Python\n   A language.\n   URL: https://e.org/py\n\n"
        "2. T1\n   URL: https://e.org/1\n\n"
        "3. T2\n   URL: https://e.org/2\n\n"
        "4. T3\n   URL: "
    ))
    [(path, headers)] = server.requests
    assert path == "/?q=python%20%26%20rust/go&format=json&no_redirect=1"
    assert headers["User-Agent"] == "Velmora/0.9"


def test_fallback_topics_without_text_leave_gaps_in_the_numbering(server):
    group = {"Name": "Group", "Topics": [topic("nested", "https://e.org/n")]}
    server.reply({"Abstract": "", "RelatedTopics": [group, topic("A", "https://e.org/a"), group,
                                                     topic("B", "https://e.org/b"), topic("C", "https://e.org/c")]})
    result = WebSearchTool()._fallback_search("x", 4)
    assert result.success
    assert result.content == "2. A\n   URL: https://e.org/a\n\n4. B\n   URL: https://e.org/b"


def test_fallback_counts_beyond_the_native_range_are_clamped(server):
    server.reply({"RelatedTopics": [topic("A", "u"), topic("B", "v")]})
    assert WebSearchTool().execute("q", max_results=2**70) == ToolResult(
        content="1. A\n   URL: u\n\n2. B\n   URL: v")


@pytest.mark.parametrize("max_results", [0, -2, -(2**70)])
def test_fallback_with_no_room_for_topics_gives_the_hint(server, max_results):
    server.reply({"RelatedTopics": [topic("A", "u")]})
    assert WebSearchTool()._fallback_search("café", max_results) == ToolResult(content="Search results for: café" + HINT)
    assert server.requests[0][0].startswith("/?q=caf%C3%A9&")


def test_fallback_empty_reply_is_a_success_with_the_hint(server):
    server.reply({})
    assert WebSearchTool().execute(query="nothing here") == ToolResult(
        content="Search results for: nothing here" + HINT, success=True
    )


@pytest.mark.parametrize(
    "payload, status, error",
    [
        ({}, 500, "HTTP Error 500: Internal Server Error"),
        ({}, 404, "HTTP Error 404: Not Found"),
        (b"not json", 200, "Expecting value: line 1 column 1 (char 0)"),
        (b"\xff\xfe", 200, "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
        ([], 200, "'list' object has no attribute 'get'"),
        ({"Abstract": "text without a heading"}, 200, "'Heading'"),
        ({"RelatedTopics": None}, 200, "'NoneType' object is not subscriptable"),
    ],
    ids=["server-error", "not-found", "invalid-json", "not-utf8", "json-list", "no-heading", "null-topics"],
)
def test_fallback_failures_are_results(server, payload, status, error):
    server.reply(payload, status)
    assert WebSearchTool().execute(query="q") == ToolResult(content="", success=False, error=error)


def test_fallback_reply_values_are_used_as_given(server):
    # JSON escapes can carry lone surrogates; other values are shown as plain text.
    server.reply(b'{"Heading": "H\\ud800", "Abstract": 1.5, "AbstractURL": null,'
                 b' "RelatedTopics": [{"Text": "T\\udc00", "FirstURL": 7}]}')
    assert WebSearchTool().execute(query="q") == ToolResult(
        content="1. H\ud800\n   1.5\n   URL: None\n\n2. T\udc00\n   URL: 7")


def test_fallback_unreachable_service_is_a_result(server, monkeypatch):
    monkeypatch.setattr(WebSearchTool, "instant_answer_url", "http://127.0.0.1:9/")
    result = WebSearchTool().execute(query="q")
    assert not result.success and "Connection refused" in result.error and result.content == ""


def test_instance_setting_overrides_the_class_address(server, monkeypatch):
    server.reply({})
    tool = WebSearchTool()
    tool.instant_answer_url = WebSearchTool.instant_answer_url
    monkeypatch.setattr(WebSearchTool, "instant_answer_url", "http://127.0.0.1:9/")
    assert tool.execute(query="q").success
    assert not WebSearchTool().execute(query="q").success


class FakeDDGS:
    """Stands in for duckduckgo_search.DDGS; records its use."""

    hits = []
    failure = None
    exit_result = None
    log = []

    def __enter__(self):
        self.log.append("enter")
        return self

    def __exit__(self, *exc):
        self.log.append("exit")
        return self.exit_result

    def text(self, *args, **kwargs):
        self.log.append(("text", args, kwargs))
        if self.failure:
            raise self.failure
        return iter(self.hits)


@pytest.fixture
def ddgs(monkeypatch):
    for name, fresh in (("hits", []), ("failure", None), ("exit_result", None), ("log", [])):
        monkeypatch.setattr(FakeDDGS, name, fresh)
    monkeypatch.setitem(sys.modules, "duckduckgo_search", types.SimpleNamespace(DDGS=FakeDDGS))
    monkeypatch.setattr(WebSearchTool, "instant_answer_url", "http://127.0.0.1:9/")  # never used
    return FakeDDGS


def test_library_hits_are_numbered_blocks(ddgs):
    ddgs.hits = [{"title": f"T{i}", "body": f"B{i}", "href": f"https://e.org/{i}", "extra": i} for i in (1, 2, 3)]
    result = WebSearchTool().execute("python", 7)
    assert result.content == (
        "1. T1\n   B1\n   URL: https://e.org/1\n\n"
        "2. T2\n   B2\n   URL: https://e.org/2\n\n"
        "3. T3\n   B3\n   URL: https://e.org/3"
    )
    assert result.success and result.data == {"results": ddgs.hits}
    assert ddgs.log == ["enter", ("text", ("python",), {"max_results": 7}), "exit"]
    assert WebSearchTool().execute("python", max_results=2**70).success  # clamped to the largest count
    assert ddgs.log[-2] == ("text", ("python",), {"max_results": 2**63 - 1})


@pytest.mark.parametrize(
    "hits, failure, expected",
    [
        ([], None, ToolResult(content="No results found.", data={"results": []})),
        ([{}], None, ToolResult(content="1. \n   \n   URL: ", data={"results": [{}]})),
        ([], RuntimeError("202 Ratelimit"), ToolResult(content="", success=False, error="202 Ratelimit")),
        (["not a mapping"], None,
         ToolResult(content="", success=False, error="'str' object has no attribute 'get'")),
        ([{"title": "T\ud800", "body": 1, "href": None}], None,
         ToolResult(content="1. T\ud800\n   1\n   URL: None", data={"results": [{"title": "T\ud800", "body": 1,
                                                                                    "href": None}]})),
        ([], ValueError("bad \udc80 reply"), ToolResult(content="", success=False, error="bad \udc80 reply")),
    ],
    ids=["no-hits", "missing-keys", "client-error", "malformed-hit", "surrogates-and-non-text", "surrogate-error"],
)
def test_library_edge_results_and_the_client_is_always_closed(ddgs, hits, failure, expected):
    ddgs.hits, ddgs.failure = hits, failure
    assert WebSearchTool().execute(query="q") == expected
    assert ddgs.log[0] == "enter" and ddgs.log[-1] == "exit"


class Undecided:
    def __bool__(self):
        raise ValueError("cannot tell")


@pytest.mark.parametrize(
    "exit_result, error",
    [(True, "the search client suppressed an error and returned no results"), (Undecided(), "cannot tell")],
    ids=["suppressed", "exit-result-without-truth"],
)
def test_client_exit_that_swallows_or_fails_is_a_failure_result(ddgs, exit_result, error):
    ddgs.failure, ddgs.exit_result = RuntimeError("offline"), exit_result
    assert WebSearchTool().execute(query="q") == ToolResult(content="", success=False, error=error)


def test_empty_query_never_reaches_a_service(ddgs):
    failed = ToolResult(content="", success=False, error="No query provided")
    assert WebSearchTool().execute() == failed
    assert WebSearchTool().execute("") == failed
    assert ddgs.log == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.execute(query=3), "Argument 'query' has incorrect type (expected str, got int)"),
        (lambda t: t.execute("q", "5"), "Argument 'max_results' has incorrect type (expected int, got str)"),
        (lambda t: t._fallback_search("q"), "_fallback_search() takes exactly 3 positional arguments (2 given)"),
        (lambda t: t.execute(q="x"), "execute() got an unexpected keyword argument 'q'"),
    ],
)
def test_argument_errors_raise(call, message):
    with pytest.raises(TypeError) as err:
        call(WebSearchTool())
    assert str(err.value) == message


def test_tool_contract():
    tool = WebSearchTool()
    assert isinstance(tool, Tool) and WebSearchTool.__doc__ == "Search the internet using DuckDuckGo."
    assert tool.name == "web_search"
    assert tool.description == (
        "Search the internet for current information. Use when the user asks about recent events, facts you're "
        "not sure about, or anything that needs up-to-date information."
    )
    schema = tool.parameters
    assert schema == {
        "type": "object",
        "properties": {
            "query": {"type": "string", "description": "The search query"},
            "max_results": {"type": "integer", "description": "Maximum number of results (default 5)", "default": 5},
        },
        "required": ["query"],
    }
    assert list(schema) == ["type", "properties", "required"]
    schema["properties"].clear()
    assert tool.parameters["properties"]["query"]["type"] == "string"
    with pytest.raises(AttributeError):
        tool.name = "other"
    assert WebSearchTool.instant_answer_url == "https://api.duckduckgo.com/"


def test_search_command_prints_results_or_the_error(ddgs, capsys):
    ddgs.hits = [{"title": "T", "body": "B", "href": "U"}]
    assert cli.main(["search", "two", "words", "--max-results", "2"]) == 0
    assert capsys.readouterr().out == "1. T\n   B\n   URL: U\n"
    assert ddgs.log[1] == ("text", ("two words",), {"max_results": 2})

    ddgs.hits = [{"title": "T\ud800", "body": "B", "href": "U"}]
    assert cli.main(["search", "q"]) == 0
    assert capsys.readouterr().out == "1. T?\n   B\n   URL: U\n"

    ddgs.hits = [{"title": "T\x1b]0;owned\x07", "body": "B\x9b2J", "href": "U\nforged"}]
    assert cli.main(["search", "q"]) == 0
    assert capsys.readouterr().out == "1. T\\x1b]0;owned\\x07\n   B\\x9b2J\n   URL: U\nforged\n"

    # More results than the native count holds are as many as there are.
    assert cli.main(["search", "q", "--max-results", "9" * 20]) == 0
    assert ("text", ("q",), {"max_results": sys.maxsize}) in ddgs.log
    capsys.readouterr()

    ddgs.failure = RuntimeError("offline")
    assert cli.main(["search", "q"]) == 1
    captured = capsys.readouterr()
    assert (captured.out, captured.err) == ("", "velmora search: error: offline\n")
    ddgs.failure = RuntimeError("server says \x1b[2J\nbye")
    assert cli.main(["search", "q"]) == 1
    assert capsys.readouterr().err == "velmora search: error: server says \\x1b[2J; bye\n"
