"""Prompts and streamed updates of NativeClient against the scripted fake agent, a real child process: `prompt`,
`send_prompt` + `recv_update`, the permission callback through a live connection, and the demo."""

import asyncio
import contextlib
import json
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest
import pytest_asyncio

import velotra_sdk._velotra_sdk as m
from velotra_sdk import exceptions

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "agents"))
from agent_harness import Agent, process_gone, without_id  # noqa: E402
from conftest import stderr_holding  # noqa: E402
from waits import TIMEOUT, eventually, within  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures" / "acp"
K = m.UpdateKind
BACKGROUND_ERROR = "velotra-sdk: ACP background task error: "
FIELDS = ["text", "tool_name", "tool_input", "tool_use_id", "error", "stop_reason", "tool_kind", "tool_status",
          "tool_content", "tool_locations", "mode_id", "plan_json", "config_json", "commands_json", "usage_json",
          "session_info_json", "rate_limit_json"]


@pytest.fixture
def agent(tmp_path):
    return lambda **scenario: Agent(tmp_path, **scenario)


@pytest_asyncio.fixture
async def connect(agent):
    """Connects a client to a fake agent playing `turns` (one script per prompt); every client is
    disconnected afterwards, so that no agent outlives its test."""
    made = []

    async def make(*turns, callback="absent", **scenario):
        a = agent(turns=list(turns), **scenario)
        client = a.client()
        made.append(client)
        if callback != "absent":
            client.set_permission_callback(callback)
        await within(client.connect())
        return client, a

    yield make
    for client in made:
        await within(client.disconnect())


def chunk(text, kind="agent_message_chunk"):
    return {"update": {"sessionUpdate": kind, "content": {"type": "text", "text": text}}}


def thought(text):
    return chunk(text, "agent_thought_chunk")


def reply(stop_reason="end_turn"):
    return {"reply": {"result": {"stopReason": stop_reason}}}


def fields(u):
    return {f: getattr(u, f) for f in FIELDS if getattr(u, f) is not None}


async def turn_updates(client, limit=100_000):
    """recv_update until the end of a turn (Done or None), which is included."""
    out = []
    while len(out) < limit:
        u = await within(client.recv_update())
        out.append(u)
        if u is None or u.kind == K.Done:
            return out
    raise AssertionError("no end of the turn")


def prompts_sent(a):
    return [msg["params"] for msg in a.messages() if msg.get("method") == "session/prompt"]


# ---- every update kind through recv_update ---------------------------------------------------------------


def fixture_cases(name):
    """The cases of a fixture table whose params are structured: a message with other params is refused by
    the connection layer before any handler sees it."""
    cases = [json.loads(line) for line in (FIXTURES / name).read_text().splitlines() if line.strip()]
    return [c for c in cases if isinstance(c["params"], (dict, list)) or c["params"] is None and "method" in c]


NOTIFICATIONS = fixture_cases("notifications.jsonl")


def notification_line(case):
    return {"line": {"method": case["method"], "params": case["params"]}}


def tri(value):
    return value[1] if isinstance(value, list) else None


def expected_items(case):
    """The updates one delivered notification of the fixture table gives: (kind, the fields the fixture pins)."""
    e = case["expect"]
    kind = e["kind"]
    params = case["params"]
    update = params.get("update") if isinstance(params, dict) else params[1] if isinstance(params, list) else None
    update = update if isinstance(update, dict) else {}
    if kind in ("AgentMessageChunk", "AgentThoughtChunk"):
        block = json.loads(e["content"]) if "content" in e else update["content"]
        if block["type"] != "text":
            return []
        return [(K.TextDelta if kind == "AgentMessageChunk" else K.ThoughtDelta, {"text": block["text"]})]
    if kind in ("UserMessageChunk", "Unknown"):
        return []
    if kind == "ToolCall":
        pinned = {"tool_call_id": "tool_use_id", "title": "tool_name", "tool_kind": "tool_kind", "status": "tool_status"}
        f = {ours: e[theirs] for theirs, ours in pinned.items() if theirs in e}
        if "raw_input" in e:
            f["tool_input"] = e["raw_input"] or ""
        return [(K.ToolUseStart, f)]
    if kind == "ToolCallUpdate":
        pinned = {"tool_call_id": "tool_use_id", "status": "tool_status", "content": "tool_content",
                  "locations": "tool_locations"}
        f = {ours: e[theirs] for theirs, ours in pinned.items() if theirs in e}
        items = [(K.ToolUseUpdate, f)]
        if update.get("status") in ("completed", "failed"):
            items.append((K.ToolUseEnd, {"tool_use_id": update["toolCallId"]}))
        return items
    simple = {"Plan": (K.Plan, "plan_json", "entries"), "AvailableCommandsUpdate": (K.CommandsUpdate, "commands_json", "commands"),
              "CurrentModeUpdate": (K.ModeChange, "mode_id", "mode_id"),
              "ConfigOptionUpdate": (K.ConfigUpdate, "config_json", "options")}
    if kind in simple:
        ours, field, theirs = simple[kind]
        return [(ours, {field: e[theirs]} if theirs in e else {})]
    if kind == "SessionInfoUpdate":
        text = json.dumps({"title": tri(e["title"]), "updated_at": tri(e["updated_at"])}, separators=(",", ":"))
        return [(K.SessionInfo, {"session_info_json": text})]
    if kind == "UsageUpdate":
        return [(K.Usage, {"usage": {k: e[k] for k in ("cost", "size", "used") if k in e}})]
    if kind == "Ext":
        return [(K.RateLimit, {"rate": {"method": e["method"], "params": json.loads(e["params"])}})]
    raise AssertionError(f"unexpected fixture kind {kind}")


def matches(u, kind, pinned):
    if u.kind != kind:
        return False
    got = fields(u)
    for name, value in pinned.items():
        if name == "usage":
            usage = json.loads(got["usage_json"])
            if list(usage) != ["cost", "size", "used"] or any(usage[k] != v for k, v in value.items()):
                return False
        elif name == "rate":
            rate = json.loads(got["rate_limit_json"])
            if list(rate) != ["method", "params"] or rate != value:
                return False
        elif got.get(name) != value:
            return False
    return True


@pytest.mark.asyncio
async def test_every_delivered_notification_of_the_fixture_table_reaches_recv_update(connect, capfd):
    delivered = [c for c in NOTIFICATIONS if c["expect"] not in ("parse_error",)]
    client, _ = await connect([notification_line(c) for c in delivered])
    await within(client.send_prompt("go"))
    updates = await turn_updates(client)
    assert updates[-1].kind == K.Done and updates[-1].stop_reason == "EndTurn"
    expected = [(c["name"], item) for c in delivered if c["expect"] != "not_handled" for item in expected_items(c)]
    got = updates[:-1]
    assert len(got) == len(expected), [u.kind for u in got]
    for u, (name, (kind, pinned)) in zip(got, expected):
        assert matches(u, kind, pinned), (name, u.kind, fields(u), pinned)
    # Each update of a newer revision was skipped with one line naming it; the connection went on.
    err = capfd.readouterr().err
    unknown = [c["expect"]["tag"] for c in delivered if c["expect"] != "not_handled" and c["expect"]["kind"] == "Unknown"]
    for tag in unknown:
        assert f'velotra-sdk: skipped a session update of ' in err and json.dumps(tag) in err
    assert BACKGROUND_ERROR not in err


MALFORMED = [c for c in NOTIFICATIONS if c["expect"] == "parse_error"]


@pytest.mark.asyncio
@pytest.mark.parametrize("case", MALFORMED, ids=[c["name"] for c in MALFORMED])
async def test_a_malformed_update_ends_the_connection_and_the_turn_reports_its_lost_reply(connect, capfd, case):
    client, _ = await connect([chunk("before"), notification_line(case), chunk("after")])
    await within(client.send_prompt("go"))
    first = await within(client.recv_update())
    assert first.kind == K.TextDelta and first.text == "before"
    # Nothing of the malformed line or after it arrives; the parked turn's reply was lost with the connection.
    with pytest.raises(exceptions.ConnectionError, match="^connection error: prompt reply dropped$"):
        await within(client.recv_update())
    assert await within(client.recv_update()) is None
    assert await within(client.recv_update()) is None
    err = await stderr_holding(capfd, BACKGROUND_ERROR)
    assert f"{BACKGROUND_ERROR}Parse error\n" in err


@pytest.mark.asyncio
async def test_a_malformed_update_during_prompt_fails_it_without_a_hang(connect, capfd):
    case = MALFORMED[0]
    client, _ = await connect([chunk("before"), notification_line(case)])
    with pytest.raises(exceptions.ConnectionError, match="^connection error: prompt reply dropped$"):
        await within(client.prompt("go"))
    assert f"{BACKGROUND_ERROR}Parse error\n" in await stderr_holding(capfd, BACKGROUND_ERROR)


# ---- permission requests through a live connection -------------------------------------------------------

PERMISSIONS = fixture_cases("permission_requests.jsonl")


def permission_step(params):
    return {"request": {"method": "session/request_permission", "params": params}}


def answers(a):
    """The client's answers to the agent's requests, by request id."""
    return {msg["id"]: msg for msg in a.messages() if "method" not in msg}


def allowed_option(options):
    for option in options:
        if option[2] in ("AllowOnce", "AllowAlways"):
            return option[0]
    return options[0][0] if options else None


class Result:
    def __init__(self, reason):
        self.reason = reason


class HeldPermission:
    """The permission callback of a turn that the test holds up: the agent waits for the answer to `STEP`
    while the callback waits for `released`. By the time `asked` is set, the client has read everything the
    agent wrote before the request."""

    STEP = permission_step({"sessionId": "s", "toolCall": {"toolCallId": "held", "title": "Write a.py"},
                            "options": [{"optionId": "yes", "name": "Yes", "kind": "allow_once"}]})

    def __init__(self):
        self.asked, self.released = threading.Event(), threading.Event()

    def __call__(self, tool_name, tool_input, context):
        self.asked.set()
        self.released.wait(TIMEOUT)
        return Result(None)


@pytest.mark.asyncio
async def test_every_readable_permission_request_of_the_fixture_table_is_answered(connect):
    readable = [c for c in PERMISSIONS if c["expect"] != "parse_error"]
    seen = []

    async def callback(tool_name, tool_input, context):
        seen.append((tool_name, tool_input, dict(context)))
        return Result(None)

    client, a = await connect([permission_step(c["params"]) for c in readable], callback=callback)
    assert await within(client.prompt("go")) == []
    got = answers(a)
    for i, case in enumerate(readable, 1):
        e, params = case["expect"], case["params"]
        option = allowed_option(e.get("options", []))  # the tables leave out an empty list
        outcome = {"optionId": option, "outcome": "selected"} if option else {"outcome": "cancelled"}
        assert got[f"agent-{i}"]["result"] == {"outcome": outcome}, case["name"]
        session, call = (params["sessionId"], params["toolCall"]) if isinstance(params, dict) else params[:2]
        name = call.get("title") or ""
        text = e.get("tool_call", {}).get("raw_input") or "{}"
        assert seen[i - 1] == (name, text, {"tool_name": name, "tool_input": text,
                                             "tool_use_id": call["toolCallId"], "session_id": session})


UNREADABLE_PERMISSIONS = [c for c in PERMISSIONS if c["expect"] == "parse_error"]


@pytest.mark.asyncio
@pytest.mark.parametrize("case", UNREADABLE_PERMISSIONS, ids=[c["name"] for c in UNREADABLE_PERMISSIONS])
async def test_an_unreadable_permission_request_ends_the_connection_unanswered(connect, capfd, case):
    client, a = await connect([permission_step(case["params"])])
    with pytest.raises(exceptions.ConnectionError, match="^connection error: prompt reply dropped$"):
        await within(client.prompt("go"))
    assert answers(a) == {}
    assert f"{BACKGROUND_ERROR}Parse error\n" in await stderr_holding(capfd, BACKGROUND_ERROR)


async def _raise(*args):
    raise ValueError("boom")


async def _cancelled(*args):
    asyncio.current_task().cancel()
    await asyncio.sleep(1)


def _allow_plain(*args):
    return Result(None)


async def _refuse(*args):
    return Result("not now")


PERMISSION_TABLE = [
    # (name, callback or "absent", the option the agent is answered with, what standard error says)
    ("no callback", "absent", "always", None),
    ("a stored None", None, "always", None),
    ("a reason of None allows", lambda *a: asyncio.sleep(0, Result(None)), "always", None),
    ("a plain function's result is used", _allow_plain, "always", None),
    ("any other reason refuses", _refuse, "no", None),
    ("a raising callback refuses", _raise, "no", "the permission callback raised"),
    ("a cancelled callback refuses", _cancelled, "no", "the permission callback was cancelled"),
    ("a result without reason refuses", lambda *a: asyncio.sleep(0, object()), "no",
     "the permission result has no readable reason"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("name, callback, answer, printed", PERMISSION_TABLE, ids=[p[0] for p in PERMISSION_TABLE])
async def test_the_permission_table_through_a_live_connection(connect, capfd, name, callback, answer, printed):
    params = {"sessionId": "sess-1", "toolCall": {"toolCallId": "c1", "title": "Write a.py"},
              "options": [{"optionId": "no", "name": "No", "kind": "reject_once"},
                          {"optionId": "always", "name": "Always", "kind": "allow_always"}]}
    client, a = await connect([permission_step(params), chunk("done")], callback=callback)
    [message] = await within(client.prompt("go"))
    assert message.text() == "done"  # the turn went on after the answer
    outcome = answers(a)["agent-1"]["result"]["outcome"]
    assert outcome.get("optionId", outcome["outcome"]) == answer
    err = capfd.readouterr().err
    if printed is None:
        assert err == ""
    else:
        assert err.startswith(f'velotra-sdk: permission refused for tool "Write a.py": {printed}\n')


@pytest.mark.asyncio
async def test_a_blocking_permission_callback_holds_back_no_update_received_before_it(connect):
    # The callback blocks until the caller has read the updates that came before the request.
    params = {"sessionId": "s", "toolCall": {"toolCallId": "c1", "title": "Write a.py"},
              "options": [{"optionId": "yes", "name": "Yes", "kind": "allow_once"}]}
    read_before = threading.Event()

    def callback(tool_name, tool_input, context):
        read_before.wait(TIMEOUT)
        return Result(None)

    client, a = await connect([chunk("a"), chunk("b"), permission_step(params), chunk("c")], callback=callback)
    await within(client.send_prompt("go", "s"))
    assert [(await within(client.recv_update())).text for _ in range(2)] == ["a", "b"]
    read_before.set()
    assert [u.text for u in (await turn_updates(client))[:-1]] == ["c"]
    assert answers(a)["agent-1"]["result"]["outcome"]["optionId"] == "yes"


@pytest.mark.asyncio
async def test_recv_update_inside_the_turns_permission_callback_takes_what_is_there_and_never_waits(connect):
    # Nothing more reaches the stream until the callback returns (the agent waits for its answer): a read that would
    # wait for it fails at once instead of waiting for itself.
    params = {"sessionId": "s", "toolCall": {"toolCallId": "c1", "title": "Write a.py"},
              "options": [{"optionId": "yes", "name": "Yes", "kind": "allow_once"}]}
    read = []

    async def callback(tool_name, tool_input, context):
        read.append((await within(client.recv_update())).text)
        try:
            read.append(await within(client.recv_update()))
        except exceptions.SessionError as e:
            read.append(e)
        return Result(None)

    client, a = await connect([chunk("a"), permission_step(params), chunk("b")], callback=callback)
    await within(client.send_prompt("go", "s"))
    assert await eventually(lambda: len(read) == 2)
    assert read[0] == "a"
    assert isinstance(read[1], exceptions.SessionError), read
    assert "permission callback of the client's running turn" in str(read[1])
    assert [u.text for u in (await turn_updates(client))[:-1]] == ["b"]
    assert answers(a)["agent-1"]["result"]["outcome"]["optionId"] == "yes"


@pytest.mark.asyncio
async def test_disconnect_returns_while_a_synchronous_permission_callback_blocks(connect):
    params = {"sessionId": "s", "toolCall": {"toolCallId": "c1", "title": "Write a.py"},
              "options": [{"optionId": "yes", "name": "Yes", "kind": "allow_once"}]}
    entered, release, returned = threading.Event(), threading.Event(), threading.Event()

    def callback(tool_name, tool_input, context):
        entered.set()
        release.wait(TIMEOUT)  # as long as the test lasts
        returned.set()
        return Result(None)

    client, a = await connect([permission_step(params), chunk("never")], callback=callback)
    turn = asyncio.ensure_future(client.prompt("go", "s"))
    try:
        assert await eventually(entered.is_set)
        assert await within(client.disconnect(), 5) == ()
        assert process_gone(a.pid())
        assert (await within(client.capabilities(), 5)).sessions  # the client's state is free again
        with pytest.raises(exceptions.ConnectionError, match="^connection error: prompt reply dropped$"):
            await within(turn, 5)
    finally:
        release.set()
    # The callback's thread finishes once the callback returns; what it returned goes nowhere.
    assert await eventually(returned.is_set)
    assert answers(a) == {}


async def _waits_until_cancelled(state):
    state["entered"].set()
    try:
        await asyncio.sleep(TIMEOUT)
    except asyncio.CancelledError:
        state["cancelled"].set()
        raise
    return Result(None)


def _blocks_until_released(state):
    state["entered"].set()
    state["release"].wait(TIMEOUT)
    state["cancelled"].set()  # returned: what it returns goes nowhere
    return Result(None)


@pytest.mark.asyncio
@pytest.mark.parametrize("deciding", [_waits_until_cancelled, _blocks_until_released], ids=["async", "blocking"])
async def test_cancelling_a_turn_answers_its_pending_permission_request_at_once(connect, deciding):
    params = {"sessionId": "s", "toolCall": {"toolCallId": "c1", "title": "Write a.py"},
              "options": [{"optionId": "yes", "name": "Yes", "kind": "allow_once"},
                          {"optionId": "no", "name": "No", "kind": "reject_once"}]}
    state = {"entered": threading.Event(), "cancelled": threading.Event(), "release": threading.Event()}
    client, a = await connect([permission_step(params), reply("cancelled")],
                              callback=lambda *args: deciding(state))
    turn = asyncio.ensure_future(client.prompt("go", "s"))
    try:
        assert await eventually(state["entered"].is_set)
        await within(client.cancel_session("s"))
        assert await within(turn) == []  # the turn ends as the agent answers it: cancelled, with no text
    finally:
        state["release"].set()
    assert await eventually(state["cancelled"].is_set)  # the awaitable was cancelled, or the call returned
    await asyncio.sleep(0.1)  # a negative check: time for a second answer, which must never come
    # The agent learns of the cancellation, then gets its answer, and nothing more for that request.
    assert [without_id(line) for line in a.lines()][1:] == [
        b'{"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"go","type":"text"}],'
        b'"sessionId":"s"},"id":"ID"}',
        b'{"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}}',
        b'{"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}},"id":"agent-1"}',
    ]


@pytest.mark.asyncio
async def test_an_awaitable_returned_after_the_cancel_never_runs_to_its_end(connect):
    # The callback blocks until the turn has been cancelled and answered, then returns an awaitable: nobody will
    # take its result, so it is cancelled rather than left to run.
    params = {"sessionId": "s", "toolCall": {"toolCallId": "c1", "title": "Write a.py"}, "options": []}
    entered, release, returned = threading.Event(), threading.Event(), threading.Event()
    finished = []

    async def later():
        await asyncio.sleep(0.2)
        finished.append(True)
        return Result(None)

    def callback(tool_name, tool_input, context):
        entered.set()
        release.wait(TIMEOUT)
        returned.set()
        return later()

    client, a = await connect([permission_step(params), reply("cancelled")], callback=callback)
    turn = asyncio.ensure_future(client.prompt("go", "s"))
    try:
        assert await eventually(entered.is_set)
        await within(client.cancel_session("s"))
        assert await within(turn) == []
    finally:
        release.set()
    assert await eventually(returned.is_set)
    await asyncio.sleep(0.5)  # a negative check: longer than the awaitable would take to finish
    assert finished == []
    assert answers(a)["agent-1"]["result"] == {"outcome": {"outcome": "cancelled"}}


# ---- prompt ------------------------------------------------------------------------------------------------

TEXT_RULES = [
    # (name, the turn's steps, the collected text or None for no message, stop reason)
    ("text chunks in order", [chunk("Hel"), chunk("lo")], "Hello", "EndTurn"),
    ("thoughts before the text stand in front of it; later ones are dropped",
     [thought("T1 "), chunk("a"), thought("T2 "), chunk("b")], "T1 ab", "EndTurn"),
    ("only thoughts", [thought("just "), thought("thinking")], "just thinking", "EndTurn"),
    ("tool calls but no text", [{"update": {"sessionUpdate": "tool_call", "toolCallId": "c", "title": "t"}}], None, None),
    ("only empty texts", [chunk(""), thought("")], None, None),
    ("non-text blocks give nothing",
     [{"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "image", "data": "", "mimeType": "x"}}},
      chunk("x")], "x", "EndTurn"),
    ("the stop reason of the reply", [chunk("cut"), reply("max_tokens")], "cut", "MaxTokens"),
    ("every other update is passed over",
     [chunk("a"), {"update": {"sessionUpdate": "plan", "entries": []}}, {"line": {"method": "_x", "params": {}}},
      {"update": {"sessionUpdate": "usage_update", "used": 1, "size": 2}}, chunk("b")], "ab", "EndTurn"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("name, steps, text, stop", TEXT_RULES, ids=[r[0] for r in TEXT_RULES])
async def test_prompt_collects_its_turns_text(connect, name, steps, text, stop):
    client, _ = await connect(steps)
    messages = await within(client.prompt("hi", "s-given"))
    if text is None:
        assert messages == []
        return
    [message] = messages
    assert (message.role, message.session_id, message.stop_reason, message.text()) == (
        m.MessageRole.Assistant, "s-given", stop, text)
    [block] = message.content
    assert (block.content_type, block.text, block.tool_name, block.tool_input, block.tool_use_id) == (
        m.ContentType.Text, text, None, None, None)


@pytest.mark.asyncio
async def test_a_prompt_without_session_creates_the_default_session_once(connect, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    client, a = await connect([chunk("x")])
    first = await within(client.prompt("one"))
    second = await within(client.prompt("two"))
    explicit = await within(client.prompt("three", "elsewhere"))
    assert [msg[0].session_id for msg in (first, second, explicit)] == ["sess-1", "sess-1", "elsewhere"]
    news = [msg["params"] for msg in a.messages() if msg.get("method") == "session/new"]
    assert news == [{"cwd": str(tmp_path), "mcpServers": []}]
    assert [p["sessionId"] for p in prompts_sent(a)] == ["sess-1", "sess-1", "elsewhere"]
    assert [p["prompt"] for p in prompts_sent(a)][0] == [{"type": "text", "text": "one"}]
    # The later explicit session did not become the default.
    assert (await within(client.prompt("four")))[0].session_id == "sess-1"


@pytest.mark.asyncio
async def test_an_explicit_session_leaves_no_default_behind(connect):
    client, a = await connect([chunk("x")])
    await within(client.prompt("one", "mine"))
    assert (await within(client.prompt("two")))[0].session_id == "sess-1"
    assert [p["sessionId"] for p in prompts_sent(a)] == ["mine", "sess-1"]


@pytest.mark.asyncio
async def test_content_json_is_sent_instead_of_the_text(connect):
    client, a = await connect([chunk("x")])
    blocks = [{"type": "text", "text": "from json"}]
    await within(client.prompt("ignored", "s", json.dumps(blocks)))
    assert prompts_sent(a)[0]["prompt"] == blocks


@pytest.mark.asyncio
async def test_cancel_during_a_prompt_reaches_the_agent_and_ends_the_turn(connect):
    client, a = await connect([chunk("partial "), "wait_cancel", chunk("stopped"), reply("cancelled")])
    running = asyncio.ensure_future(client.prompt("long", "s1"))
    assert await eventually(lambda: prompts_sent(a) != [])
    await within(client.cancel_session("s1"))
    [message] = await within(running)
    assert (message.text(), message.stop_reason) == ("partial stopped", "Cancelled")
    assert [msg.get("method") for msg in a.messages()][-1] == "session/cancel"


FAILURES = [
    # (name, the agent's scenario, the call, the exception class, its text)
    ("the session's creation is dropped", {"replies": {"session/new": "exit"}}, ("prompt", ("hi",)),
     exceptions.ConnectionError, "connection error: session reply dropped"),
    ("the session's creation fails", {"replies": {"session/new": {"error": {"code": -32000, "message": "no"}}}},
     ("prompt", ("hi",)), exceptions.ProtocolError, "protocol error: no"),
    ("the agent dies on the prompt", {"turns": [["exit"]]}, ("prompt", ("hi", "s")), exceptions.ConnectionError,
     "connection error: prompt reply dropped"),
    ("the agent dies mid-turn", {"turns": [[chunk("a"), chunk("b"), "exit"]]}, ("prompt", ("hi", "s")),
     exceptions.ConnectionError, "connection error: prompt reply dropped"),
    ("the prompt fails", {"turns": [[chunk("lost"), {"reply": {"error": {"code": -32000, "message": "over"}}}]]},
     ("prompt", ("hi", "s")), exceptions.ProtocolError, "protocol error: over"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("name, scenario, call, cls, text", FAILURES, ids=[f[0] for f in FAILURES])
async def test_prompt_failures(agent, name, scenario, call, cls, text):
    client = agent(**scenario).client()
    try:
        await within(client.connect())
        method, args = call
        with pytest.raises(cls) as raised:
            await within(getattr(client, method)(*args))
        assert str(raised.value) == text
    finally:
        await within(client.disconnect())


@pytest.mark.asyncio
@pytest.mark.parametrize("newline", [True, False], ids=["line", "unterminated"])
async def test_a_prompt_reply_the_agent_exits_right_after_reaches_prompt_and_recv_update(agent, newline):
    # The end of the agent's output follows the turn's reply at once; as the last line, the reply has no line feed.
    last = {"reply": {"result": {"stopReason": "end_turn"}, "exit_after": True, "newline": newline}}
    a = agent(turns=[[{"chunks": 3}, last]])

    async def prompted():
        client = a.client()
        await within(client.connect())
        try:
            [message] = await within(client.prompt("hi", "s"))
            return message.text(), message.stop_reason
        finally:
            await within(client.disconnect())

    async def streamed():
        client = a.client()
        await within(client.connect())
        try:
            await within(client.send_prompt("hi", "s"))
            return [(u.kind, u.text or u.stop_reason) for u in await turn_updates(client)]
        finally:
            await within(client.disconnect())

    for _ in range(5):  # lost about one time in seven before
        assert await asyncio.gather(*(prompted() for _ in range(5))) == [("0 1 2 ", "EndTurn")] * 5
        assert await asyncio.gather(*(streamed() for _ in range(5))) == [
            [(K.TextDelta, "0 "), (K.TextDelta, "1 "), (K.TextDelta, "2 "), (K.Done, "EndTurn")]] * 5


@pytest.mark.asyncio
@pytest.mark.parametrize("method", ["prompt", "send_prompt"])
async def test_after_disconnect_a_prompt_finds_the_background_task_closed(connect, method):
    client, _ = await connect([chunk("x")])
    await within(client.disconnect())
    with pytest.raises(exceptions.ConnectionError, match="^connection error: background task closed$"):
        await within(getattr(client, method)("hi", "s"))


# ---- send_prompt and recv_update -------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_a_streamed_turn_ends_with_done_and_the_stream_stays_open(connect):
    client, _ = await connect([thought("hm"), chunk("a"), chunk("b"), reply("refusal")])
    assert await within(client.send_prompt("hi", "s")) == ()
    updates = await turn_updates(client)
    assert [(u.kind, fields(u)) for u in updates] == [
        (K.ThoughtDelta, {"text": "hm"}), (K.TextDelta, {"text": "a"}), (K.TextDelta, {"text": "b"}),
        (K.Done, {"stop_reason": "Refusal"})]
    # The channel stays open after a turn's end: the next call waits for the next item.
    waiting = asyncio.ensure_future(client.recv_update())
    await asyncio.sleep(0.1)  # a negative check: the call goes on waiting
    assert not waiting.done()
    waiting.cancel()


@pytest.mark.asyncio
async def test_a_failed_streamed_turn_raises_its_error_at_its_end(connect):
    client, _ = await connect([chunk("a"), {"reply": {"error": {"code": -32000, "message": "over"}}}])
    await within(client.send_prompt("hi", "s"))
    assert (await within(client.recv_update())).text == "a"
    with pytest.raises(exceptions.ProtocolError, match="over"):
        await within(client.recv_update())
    # Raised once: the turn's end is consumed, and the stream goes on.
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(client.recv_update(), 0.2)


@pytest.mark.asyncio
async def test_a_failed_turn_whose_reply_was_replaced_ends_with_none(connect):
    failing = [chunk("a"), {"reply": {"error": {"code": -32000, "message": "over"}}}]
    client, _ = await connect(failing)
    await within(client.send_prompt("one", "s"))
    await within(client.send_prompt("two", "s"))  # its reply replaces the first turn's
    # The first turn's error is never raised: its end carries no stop reason and gives None.
    assert [(await within(client.recv_update())).text, await within(client.recv_update())] == ["a", None]
    assert (await within(client.recv_update())).text == "a"
    with pytest.raises(exceptions.ProtocolError, match="over"):
        await within(client.recv_update())


@pytest.mark.asyncio
async def test_the_agent_dying_mid_turn_raises_the_lost_reply_once_then_none(connect):
    client, _ = await connect([chunk("a"), chunk("b"), "exit"])
    await within(client.send_prompt("hi", "s"))
    assert [u.text for u in [await within(client.recv_update()) for _ in range(2)]] == ["a", "b"]
    with pytest.raises(exceptions.ConnectionError, match="^connection error: prompt reply dropped$"):
        await within(client.recv_update())
    assert await within(client.recv_update()) is None
    assert await within(client.recv_update()) is None


@pytest.mark.asyncio
async def test_a_slow_consumer_loses_nothing_and_keeps_the_order(connect):
    client, _ = await connect([{"chunks": 5000}])
    await within(client.send_prompt("many", "s"))
    texts = []
    while True:
        u = await within(client.recv_update())
        if u.kind == K.Done:
            break
        texts.append(u.text)
        if len(texts) % 500 == 0:
            await asyncio.sleep(0.05)  # the agent fills the 512-item channel meanwhile and waits
    assert texts == [f"{i} " for i in range(5000)]


@pytest.mark.asyncio
async def test_a_second_connect_ends_a_waiting_read_and_the_new_agent_streams(connect):
    # A read waiting on the first agent's updates holds the update slot; the second connect closes that
    # channel under it, so the wait ends with None and the slot takes the new agent's updates.
    client, a = await connect([chunk("from the agent now connected")])
    first = a.pid()
    try:
        waiting = asyncio.ensure_future(client.recv_update())  # waits, holding the update slot, from the call on
        await asyncio.sleep(0.05)  # a negative check: the read goes on waiting until the connect
        assert not waiting.done()
        await within(client.connect())
        assert await within(waiting) is None
        await within(client.send_prompt("hi", "s"))
        assert (await within(client.recv_update())).text == "from the agent now connected"
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(first, signal.SIGKILL)


@pytest.mark.asyncio
async def test_recv_update_calls_cancelled_while_waiting_take_nothing(connect):
    held = HeldPermission()
    client, _ = await connect([held.STEP, {"chunks": 300}], callback=held)
    await within(client.send_prompt("later", "s"))
    try:
        for _ in range(10):  # the agent waits for its answer: each call is cancelled while it waits
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(client.recv_update(), 0.005)
    finally:
        held.released.set()
    updates = await turn_updates(client)
    assert [u.text for u in updates[:-1]] == [f"{i} " for i in range(300)]


@pytest.mark.asyncio
@pytest.mark.parametrize("poll", [0, 0.0005, 0.001])
async def test_cancelled_recv_update_calls_lose_nothing(connect, poll):
    # Calls that time out while items wait (taken at once), while the agent pauses (nothing waits), and
    # between an item's arrival and the caller's resumption: every item arrives once, in order.
    client, _ = await connect([{"chunks": 300}, {"sleep": 0.05}, {"chunks": 300}])
    await within(client.send_prompt("many", "s"))
    texts = []
    for _ in range(100_000):
        try:
            u = await asyncio.wait_for(client.recv_update(), poll)
        except asyncio.TimeoutError:
            continue
        if u.kind == K.Done:
            break
        texts.append(u.text)
    assert texts == [f"{i} " for i in range(300)] * 2


@pytest.mark.asyncio
async def test_an_unknown_kind_is_skipped_and_the_turn_goes_on(connect, capfd):
    client, _ = await connect([{"update": {"sessionUpdate": "usage_limit_update", "x": 1}},
                               {"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "video"}}},
                               chunk("after")])
    await within(client.send_prompt("hi", "s"))
    assert [(u.kind, u.text) for u in await turn_updates(client)] == [(K.TextDelta, "after"), (K.Done, None)]
    assert capfd.readouterr().err == (
        'velotra-sdk: skipped a session update of unknown kind "usage_limit_update"\n'
        'velotra-sdk: skipped a session update with a content block of unknown type "video"\n')


# ---- turns are matched -----------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_a_prompt_returns_its_own_turn_and_leaves_an_unread_streamed_turn_to_recv_update(connect):
    # The first turn's items fill the channel beyond its capacity before the prompt's turn even starts.
    client, _ = await connect([{"chunks": 1500}], [chunk("mine")])
    await within(client.send_prompt("streamed", "s"))
    [message] = await within(client.prompt("collected", "s"))
    assert message.text() == "mine"
    updates = await turn_updates(client)
    assert [u.text for u in updates[:-1]] == [f"{i} " for i in range(1500)]
    assert updates[-1].kind == K.Done


@pytest.mark.asyncio
async def test_a_replaced_parked_reply_is_not_awaited_at_the_earlier_turns_end(connect):
    # The second turn's items are more than the channel holds: waiting at the first turn's end for the
    # second turn's reply would never end.
    client, _ = await connect([chunk("first")], [{"chunks": 1500}, {"reply": {"error": {"code": 1, "message": "x"}}}])
    await within(client.send_prompt("one", "s"))
    await within(client.send_prompt("two", "s"))
    first = await turn_updates(client)
    assert [(u.kind, u.text) for u in first] == [(K.TextDelta, "first"), (K.Done, None)]
    texts = [(await within(client.recv_update())).text for _ in range(1500)]
    assert texts == [f"{i} " for i in range(1500)]
    with pytest.raises(exceptions.ProtocolError):  # the second turn's own reply, at its own end
        await within(client.recv_update())


@pytest.mark.asyncio
async def test_two_prompts_at_once_each_return_their_own_turn(connect):
    client, a = await connect([{"chunks": 800}], [chunk("second")])
    results = await within(asyncio.gather(client.prompt("a", "s"), client.prompt("b", "s")))
    # The agent played its first script for whichever prompt reached it first.
    order = [p["prompt"][0]["text"] for p in prompts_sent(a)]
    texts = dict(zip(order, ["".join(f"{i} " for i in range(800)), "second"]))
    assert [r[0].text() for r in results] == [texts["a"], texts["b"]]


@pytest.mark.asyncio
@pytest.mark.parametrize("steps, text", [
    ([], None),  # the turn's only item is its end
    ([chunk("a"), chunk("b"), {"sleep": 0.1}, chunk("c")], "abc"),
])
async def test_a_recv_update_waiting_during_a_prompt_takes_nothing_of_its_turn(connect, steps, text):
    client, _ = await connect(steps)
    reader = client.recv_update()  # waits, holding the stream, from the call on
    messages = await within(client.prompt("hi", "s"))
    assert [m.text() for m in messages] == ([text] if text else [])
    # The prompt's turn was its own: the reader still waits for the stream's next item (a negative check).
    await asyncio.sleep(0.1)
    assert not reader.done()
    reader.cancel()


@pytest.mark.asyncio
async def test_a_cancelled_prompts_turn_is_not_collected_by_the_next_prompt(connect):
    # The prompt is cancelled with its turn under way: its first text read, the rest held up by the agent's
    # permission request until then.
    held = HeldPermission()
    client, _ = await connect([chunk("early "), held.STEP, chunk("late")], [chunk("next")], callback=held)
    running = asyncio.ensure_future(client.prompt("slow", "s"))
    try:
        assert await eventually(held.asked.is_set)
        running.cancel()
    finally:
        held.released.set()
    [message] = await within(client.prompt("fast", "s"))
    assert message.text() == "next"
    # The rest of the abandoned turn is no prompt's; recv_update still sees nothing of it after the end.
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(client.recv_update(), 0.2)


@pytest.mark.asyncio
@pytest.mark.parametrize("moment", ["at once", "after a loop pass", "once the agent has the prompt"])
async def test_a_cancelled_send_prompt_loses_no_turn(connect, moment):
    # Cancelled before it ran, while it was queuing its prompt, and after the prompt went out: a prompt that
    # was handed on still runs (it is not recalled), and its turn reaches recv_update whole; the next
    # prompt returns its own turn.
    client, a = await connect([chunk("first")], [chunk("second")])
    sending = asyncio.ensure_future(client.send_prompt("one", "s"))
    if moment == "after a loop pass":
        await asyncio.sleep(0)
    elif moment == "once the agent has the prompt":
        assert await eventually(lambda: prompts_sent(a) != [])
    sending.cancel()
    await asyncio.gather(sending, return_exceptions=True)
    [message] = await within(client.prompt("two", "s"))
    played = dict(zip([p["prompt"][0]["text"] for p in prompts_sent(a)], ["first", "second"]))
    assert message.text() == played["two"]
    if "one" in played:
        assert [(u.kind, u.text) for u in await turn_updates(client)] == [(K.TextDelta, played["one"]),
                                                                          (K.Done, None)]
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(client.recv_update(), 0.2)


CANCEL_STORM = """
import asyncio, json, random, sys
import velotra_sdk._velotra_sdk as m

async def main(command, n):
    client = m.NativeClient(m.ClientConfig(command))
    await client.connect()
    random.seed(5)
    for _ in range(n):
        delay = random.choice([0, 0.0001, 0.0005, 0.001, 0.002, 0.005, None])
        try:
            if random.random() < 0.5:
                await asyncio.wait_for(client.prompt("x", "s"), delay)
            else:
                task = asyncio.ensure_future(client.prompt("x", "s"))
                await asyncio.sleep(delay or 0)
                task.cancel()
                await task
        except (asyncio.TimeoutError, asyncio.CancelledError):
            pass
    [message] = await asyncio.wait_for(client.prompt("x", "s"), 10)
    print(message.text())
    await client.disconnect()

asyncio.run(main(json.loads(sys.argv[1]), int(sys.argv[2])))
"""


def test_prompts_cancelled_at_every_moment_of_their_turn_leave_the_process_sound(agent):
    # Each prompt is cancelled at a random moment of its 20-chunk turn, or runs to its end. A cancellation that
    # reached the reading of a turn while that reading ended on another thread crashed the process. In a child
    # process, which a crash cannot take the test run down with, and which a sanitized run sanitizes too.
    a = agent(turns=[[{"chunks": 20}]], watchdog=300)
    done = subprocess.run([sys.executable, "-c", CANCEL_STORM, json.dumps(a.command), "3000"], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == "".join(f"{i} " for i in range(20)) + "\n"


# ---- the demo --------------------------------------------------------------------------------------------


def test_the_demo_streams_a_turn_asks_permission_and_exits_cleanly():
    env = dict(os.environ)
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "demo_client.py"), sys.executable, str(ROOT / "examples" / "demo_agent.py"), "--delay", "0"], env=env, capture_output=True,
                          text=True, timeout=60, cwd=ROOT)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "Write hello.py" in out  # the tool call
    assert "permission" in out.lower() and "allow" in out.lower()  # the request and the answer
    assert "I wrote hello.py. It prints a greeting when you run it with python3 hello.py." in out  # streamed text
    assert "hello.py is ready and unchanged" in out  # the second turn through prompt
