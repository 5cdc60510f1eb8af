"""The client's handlers of the agent connection (permission requests, session updates, extension
notifications), run inside a live connection over an in-memory transport by the test-only extension.
The lines the agent writes go in; the lines the client answers, how the connection ended and the
SessionUpdate values of the queued items come out."""

import asyncio
import importlib.machinery
import importlib.util
import json
import subprocess
import sys
from pathlib import Path

import pytest

import velotra_sdk._velotra_sdk as m
from waits import TIMEOUT, within

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def ct(testing):
    name = "_velotra_client_testing"
    loader = importlib.machinery.ExtensionFileLoader(name, testing.__file__)
    spec = importlib.util.spec_from_file_location(name, testing.__file__, loader=loader)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def line(message):
    return json.dumps({"jsonrpc": "2.0", **message}, separators=(",", ":"))


def permission_request(options, title="Write a.py", raw_input=None, request_id=5):
    tool_call = {"toolCallId": "call-1"}
    if title is not None:
        tool_call["title"] = title
    if raw_input is not None:
        tool_call["rawInput"] = raw_input
    kinds = {"ao": "allow_once", "aa": "allow_always", "ro": "reject_once", "ra": "reject_always"}
    return line({
        "id": request_id,
        "method": "session/request_permission",
        "params": {
            "sessionId": "s1",
            "toolCall": tool_call,
            "options": [{"optionId": o, "name": o.upper(), "kind": kinds[o]} for o in options],
        },
    })


def update(u, session="s1"):
    return line({"method": "session/update", "params": {"sessionId": session, "update": u}})


def chunk(text):
    return update({"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}})


def outcome(written, request_id=5):
    """The one answer's outcome: the selected option id, or "cancelled"."""
    assert len(written) == 1, written
    answer = json.loads(written[0])
    assert answer["id"] == request_id
    result = answer["result"]["outcome"]
    return result.get("optionId", result["outcome"])


class Result:
    def __init__(self, reason, decision="allow"):
        self.reason = reason
        self.decision = decision


class RaisingReason:
    @property
    def reason(self):
        raise RuntimeError("reason unreadable")


class RaisingDecision:
    reason = None

    @property
    def decision(self):
        raise RuntimeError("decision unreadable")


class ReasonOnly:
    reason = None


# ---- the permission decision ---------------------------------------------------------------------------


async def _raise_async(*args):
    raise ValueError("async boom")


async def _cancel_itself(*args):
    asyncio.current_task().cancel()
    await asyncio.sleep(1)


def _raise_plain(*args):
    raise ValueError("plain boom")


def _async_result(result):
    async def callback(*args):
        return result

    return callback


ALLOW = "aa"  # options offered: ro, aa, ao; an allow picks the first allowing one, a refusal the first refusing one
REFUSED = "ro"

DECISIONS = [
    # (name, callback or the string "absent", the outcome, what standard error shows)
    ("no callback", "absent", ALLOW, None),
    ("a stored None", None, ALLOW, None),
    ("async, reason None", _async_result(Result(None)), ALLOW, None),
    ("async, decision deny and reason None", _async_result(Result(None, "deny")), REFUSED, None),
    ("the module's own PermissionResponse deny", _async_result(m.PermissionResponse("deny")), REFUSED, None),
    ("the module's own PermissionResponse allow", _async_result(m.PermissionResponse("allow")), ALLOW, None),
    ("a decision other than deny", lambda *a: Result(None, "Deny"), ALLOW, None),
    ("no decision attribute, reason None", lambda *a: ReasonOnly(), ALLOW, None),
    ("a decision that raises", lambda *a: RaisingDecision(), REFUSED, "the permission result has no readable decision"),
    ("async, reason a text", _async_result(Result("too risky")), REFUSED, None),
    ("async, reason the empty text", _async_result(Result("")), REFUSED, None),
    ("async, reason False", _async_result(Result(False)), REFUSED, None),
    ("plain function, reason None", lambda *a: Result(None), ALLOW, None),
    ("plain function, reason a text", lambda *a: Result("no"), REFUSED, None),
    ("a dict with a reason key has no reason attribute", _async_result({"reason": None}), REFUSED,
     "the permission result has no readable reason"),
    ("a reason that raises", lambda *a: RaisingReason(), REFUSED, "the permission result has no readable reason"),
    ("the callback raises", _raise_plain, REFUSED, "the permission callback raised"),
    ("its awaitable raises", _raise_async, REFUSED, "the permission callback raised"),
    ("its awaitable is cancelled", _cancel_itself, REFUSED, "the permission callback was cancelled"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("name, callback, expected, printed", DECISIONS, ids=[d[0] for d in DECISIONS])
async def test_the_permission_decision_fails_closed(ct, capfd, name, callback, expected, printed):
    args = ([permission_request(["ro", "aa", "ao"])],) if callback == "absent" else (
        [permission_request(["ro", "aa", "ao"])], callback)
    written, ended, updates = await within(ct.exchange(*args))
    assert ended is None
    assert updates == []
    assert outcome(written) == expected
    err = capfd.readouterr().err
    if printed is None:
        assert err == ""
    else:
        first, _, rest = err.partition("\n")
        assert first == f'velotra-sdk: permission refused for tool "Write a.py": {printed}'
        assert rest  # the exception follows, with its traceback


@pytest.mark.asyncio
@pytest.mark.parametrize("options, allowed, refused", [
    (["ro", "aa", "ao"], "aa", "ro"),
    (["ao", "aa", "ra", "ro"], "ao", "ra"),
    (["ao", "aa"], "ao", "cancelled"),
    (["ra", "ro"], "ra", "ra"),
    ([], "cancelled", "cancelled"),
])
async def test_the_option_an_allow_or_a_refusal_picks(ct, options, allowed, refused):
    written, _, _ = await within(ct.exchange([permission_request(options)]))
    assert outcome(written) == allowed
    written, _, _ = await within(ct.exchange([permission_request(options)], lambda *a: Result("no")))
    assert outcome(written) == refused


@pytest.mark.asyncio
@pytest.mark.parametrize("title, raw_input, name, text", [
    ("Write a.py", {"path": "a.py", "limit": 3}, "Write a.py", '{"limit":3,"path":"a.py"}'),
    (None, None, "", "{}"),
])
async def test_the_callback_is_told_the_tool_call(ct, title, raw_input, name, text):
    seen = []

    async def callback(*args, **kwargs):
        seen.append((args, kwargs, list(args[2].items())))
        return Result(None)

    request = permission_request(["ao"], title=title, raw_input=raw_input)
    await within(ct.exchange([request], callback))
    context = [("tool_name", name), ("tool_input", text), ("tool_use_id", "call-1"), ("session_id", "s1")]
    assert seen == [((name, text, dict(context)), {}, context)]  # positional only; the context keys in order


@pytest.mark.asyncio
async def test_the_callback_runs_in_the_connecting_context(ct):
    import contextvars

    var = contextvars.ContextVar("var", default="unset")
    var.set("connecting")
    seen = []

    async def callback(*args):
        seen.append((var.get(), asyncio.get_running_loop()))
        return Result(None)

    await within(ct.exchange([permission_request(["ao"])], callback))
    assert seen == [("connecting", asyncio.get_running_loop())]


@pytest.mark.asyncio
async def test_unreadable_permission_params_end_the_connection_without_a_reply(ct):
    bad = line({"id": 9, "method": "session/request_permission", "params": {"sessionId": "s", "options": []}})
    written, ended, updates = await within(ct.exchange([bad, chunk("late")]))
    assert written == []
    assert ended == "Parse error"
    assert updates == []


# ---- updates as Python sees them --------------------------------------------------------------------------

FIELDS = ["text", "tool_name", "tool_input", "tool_use_id", "error", "stop_reason", "tool_kind", "tool_status",
          "tool_content", "tool_locations", "mode_id", "plan_json", "config_json", "commands_json", "usage_json",
          "session_info_json", "rate_limit_json"]


def fields(u):
    return (u.kind, {f: getattr(u, f) for f in FIELDS if getattr(u, f) is not None})


@pytest.mark.asyncio
async def test_updates_reach_python_as_session_update_values(ct):
    lines = [
        chunk("Hel"),
        update({"sessionUpdate": "agent_thought_chunk", "content": {"type": "text", "text": "hmm"}}),
        update({"sessionUpdate": "user_message_chunk", "content": {"type": "text", "text": "mine"}}),
        update({"sessionUpdate": "tool_call", "toolCallId": "c1", "title": "Read", "kind": "read",
                "rawInput": {"path": "a", "limit": 2}}),
        update({"sessionUpdate": "tool_call_update", "toolCallId": "c1", "status": "completed", "content": []}),
        update({"sessionUpdate": "plan", "entries": [{"content": "x", "priority": "low", "status": "pending"}]}),
        update({"sessionUpdate": "current_mode_update", "currentModeId": "code"}),
        update({"sessionUpdate": "usage_update", "used": 3, "size": 10, "cost": {"amount": 1, "currency": "USD"}}),
        update({"sessionUpdate": "session_info_update", "title": "T"}),
        line({"method": "_vendor/limits", "params": {"b": [1.5], "a": None}}),
        line({"method": "_"}),
    ]
    written, ended, updates = await within(ct.exchange(lines))
    assert (written, ended) == ([], None)
    K = m.UpdateKind
    assert [fields(u) for u in updates] == [
        (K.TextDelta, {"text": "Hel"}),
        (K.ThoughtDelta, {"text": "hmm"}),
        (K.ToolUseStart, {"tool_name": "Read", "tool_input": '{"limit":2,"path":"a"}', "tool_use_id": "c1",
                          "tool_kind": "Read", "tool_status": "Pending"}),
        (K.ToolUseUpdate, {"tool_use_id": "c1", "tool_status": "Completed", "tool_content": "[]"}),
        (K.ToolUseEnd, {"tool_use_id": "c1"}),
        (K.Plan, {"plan_json": '[{"content":"x","priority":"low","status":"pending"}]'}),
        (K.ModeChange, {"mode_id": "code"}),
        (K.Usage, {"usage_json": '{"cost":{"amount":1.0,"currency":"USD"},"size":10,"used":3}'}),
        (K.SessionInfo, {"session_info_json": '{"title":"T","updated_at":null}'}),
        (K.RateLimit, {"rate_limit_json": '{"method":"vendor/limits","params":{"a":null,"b":[1.5]}}'}),
        (K.RateLimit, {"rate_limit_json": '{"method":"","params":null}'}),
    ]


@pytest.mark.asyncio
async def test_updates_of_a_newer_revision_are_skipped_and_malformed_ones_end_the_connection(ct, capfd):
    newer = update({"sessionUpdate": "usage_limit_update", "resetsAt": "soon"})
    written, ended, updates = await within(ct.exchange([newer, chunk("after")]))
    assert ended is None
    assert [u.text for u in updates] == ["after"]
    assert capfd.readouterr().err == 'velotra-sdk: skipped a session update of unknown kind "usage_limit_update"\n'

    malformed = update({"sessionUpdate": "tool_call_update", "toolCallId": "c", "status": "running"})
    written, ended, updates = await within(ct.exchange([malformed, chunk("after"), permission_request(["ao"])]))
    assert (written, ended, updates) == ([], "Parse error", [])


# ---- the demo agent ---------------------------------------------------------------------------------------


def demo_turn_lines():
    """What the demo agent writes for one prompt whose permission is granted, up to the prompt's reply."""
    agent = subprocess.Popen([sys.executable, str(ROOT / "examples" / "demo_agent.py"), "--delay", "0"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    out = []
    try:
        def send(message):
            agent.stdin.write(line(message) + "\n")
            agent.stdin.flush()

        def reply(request_id):
            while True:
                text = agent.stdout.readline()
                assert text, "the demo agent ended early"
                message = json.loads(text)
                if message.get("method") == "session/request_permission":
                    send({"id": message["id"], "result": {"outcome": {"optionId": "allow", "outcome": "selected"}}})
                    out.append(text.strip())
                elif message.get("id") == request_id and "method" not in message:
                    return message
                else:
                    out.append(text.strip())

        send({"id": 1, "method": "initialize", "params": {"protocolVersion": 1, "clientCapabilities": {}}})
        assert reply(1)["result"]["protocolVersion"] == 1
        send({"id": 2, "method": "session/new", "params": {"cwd": str(ROOT), "mcpServers": []}})
        session = reply(2)["result"]["sessionId"]
        send({"id": 3, "method": "session/prompt",
              "params": {"sessionId": session, "prompt": [{"type": "text", "text": "Write hello.py"}]}})
        assert reply(3)["result"] == {"stopReason": "end_turn"}
    finally:
        agent.stdin.close()
        agent.wait(timeout=TIMEOUT)
    return out


@pytest.mark.asyncio
async def test_the_demo_agents_turn_reads_as_a_realistic_stream(ct):
    lines = await within(asyncio.to_thread(demo_turn_lines))
    written, ended, updates = await within(ct.exchange(lines, _async_result(Result(None))))
    assert ended is None
    assert outcome(written, "agent-1") == "allow"
    kinds = [u.kind for u in updates]
    K = m.UpdateKind
    assert kinds[0] == K.ThoughtDelta and kinds[-1] == K.TextDelta
    for kind in (K.Plan, K.ToolUseStart, K.ToolUseUpdate, K.ToolUseEnd, K.ModeChange, K.Usage):
        assert kind in kinds
    answer = "".join(u.text for u in updates if u.kind == K.TextDelta)
    assert "hello.py" in answer and sum(k == K.TextDelta for k in kinds) > 5
