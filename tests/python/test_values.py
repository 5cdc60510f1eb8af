"""Value classes: constructors and their argument errors, getters, setters, native copies."""
import pytest

U64_MAX = 2**64 - 1
VEC = "Can't extract `str` to `Vec`"


# (class, args, kwargs, expected fields)
BUILDS = [
    ("ClientConfig", (["agent"],), {}, {"command": ["agent"], "cwd": None, "env": {}, "timeout_secs": 30}),
    ("ClientConfig", (("a", "b"), "/tmp", {"K": "V"}, U64_MAX), {},
     {"command": ["a", "b"], "cwd": "/tmp", "env": {"K": "V"}, "timeout_secs": U64_MAX}),
    ("ClientConfig", (), {"command": [], "cwd": None, "timeout_secs": 0}, {"command": [], "cwd": None, "timeout_secs": 0}),
    ("Capabilities", (), {}, {"sessions": False, "tools": False, "proxy": False, "modes": [], "models": []}),
    ("Capabilities", (True, False, True, ("ask",), ["m"]), {},
     {"sessions": True, "tools": False, "proxy": True, "modes": ["ask"], "models": ["m"]}),
    ("ToolDefinition", ("n", "", "not json"), {}, {"name": "n", "description": "", "input_schema": "not json"}),
    ("PermissionRequest", ("t", "{}"), {"tool_use_id": "u"},
     {"tool_name": "t", "tool_input": "{}", "tool_use_id": "u", "session_id": None}),
    ("PermissionResponse", ("maybe",), {}, {"decision": "maybe", "reason": None}),
    ("ResultMessage", ("result", 1500, False, 3, "s"), {},
     {"subtype": "result", "duration_ms": 1500, "is_error": False, "num_turns": 3, "session_id": "s",
      "total_cost_usd": None, "result": None}),
    ("ResultMessage", ("r", U64_MAX, True, 2**32 - 1, "s", 2, "done"), {},
     {"duration_ms": U64_MAX, "is_error": True, "num_turns": 2**32 - 1, "total_cost_usd": 2.0, "result": "done"}),
    ("ResultMessage", ("r", 0, False, 0, "s"), {"total_cost_usd": None}, {"total_cost_usd": None}),
    ("StreamEvent", ("u", "s", "{"), {}, {"uuid": "u", "session_id": "s", "event": "{"}),
    ("ControlMessage", ("", "s", "x"), {}, {"request_id": "", "subtype": "s", "data": "x"}),
    ("ControlResponse", (), {"data": "d", "subtype": "s", "request_id": "r"}, {"request_id": "r", "subtype": "s", "data": "d"}),
    ("ProxyConfig", ("p", ()), {}, {"name": "p", "command": []}),
    ("ProxyConfig", ("p", ("x", "y")), {}, {"name": "p", "command": ["x", "y"]}),
]


@pytest.mark.parametrize("cls,args,kwargs,fields", BUILDS)
def test_construction_and_getters(native, cls, args, kwargs, fields):
    obj = getattr(native, cls)(*args, **kwargs)
    for name, value in fields.items():
        got = getattr(obj, name)
        assert got == value and type(got) is type(value)


class Sub(str):
    pass


# (class, args, kwargs, exception, message regex) — the first failing parameter decides.
REFUSALS = [
    ("ClientConfig", ("agent",), {}, TypeError, rf"^argument 'command': {VEC}$"),
    ("ClientConfig", ([1],), {}, TypeError, r"^argument 'command': "),
    ("ClientConfig", ({"a"},), {}, TypeError, r"^argument 'command': "),
    ("ClientConfig", (["a"], 1), {}, TypeError, r"^argument 'cwd': "),
    ("ClientConfig", (["a"],), {"env": None}, TypeError, r"^argument 'env': "),
    ("ClientConfig", (["a"],), {"env": {"k": 1}}, TypeError, r"^argument 'env': "),
    ("ClientConfig", (["a"],), {"timeout_secs": None}, TypeError, r"^argument 'timeout_secs': "),
    ("ClientConfig", (["a"],), {"timeout_secs": 1.5}, TypeError, r"^argument 'timeout_secs': "),
    ("ClientConfig", (["a"],), {"timeout_secs": -1}, OverflowError, r"^(?!argument)"),
    ("ClientConfig", (["a"],), {"timeout_secs": 2**64}, OverflowError, r"^(?!argument)"),
    ("ClientConfig", (), {}, TypeError, r"^ClientConfig\.__new__\(\) .*'command'"),
    ("ClientConfig", (["a"], None, {}, 1, 2), {}, TypeError, r"^ClientConfig\.__new__\(\) takes"),
    ("ClientConfig", (["a"],), {"commands": 1}, TypeError, r"^ClientConfig\.__new__\(\) .*'commands'"),
    ("ClientConfig", (["a"],), {"command": ["b"]}, TypeError, r"^ClientConfig\.__new__\(\) .*'command'"),
    ("Capabilities", (1,), {}, TypeError, r"^argument 'sessions': "),
    ("Capabilities", (), {"proxy": None}, TypeError, r"^argument 'proxy': "),
    ("Capabilities", (), {"modes": "ask"}, TypeError, rf"^argument 'modes': {VEC}$"),
    ("Capabilities", (), {"models": "m"}, TypeError, rf"^argument 'models': {VEC}$"),
    ("ToolDefinition", ("n", None, "s"), {}, TypeError, r"^argument 'description': "),
    ("ToolDefinition", ("\ud800", "d", "s"), {}, UnicodeEncodeError, ""),
    ("PermissionRequest", ("t",), {}, TypeError, r"^PermissionRequest\.__new__\(\) .*'tool_input'"),
    ("PermissionResponse", ("allow", 5), {}, TypeError, r"^argument 'reason': "),
    ("ResultMessage", ("r", 1.5, False, 1, "s"), {}, TypeError, r"^argument 'duration_ms': "),
    ("ResultMessage", ("r", "1", False, 1, "s"), {}, TypeError, r"^argument 'duration_ms': "),
    ("ResultMessage", ("r", -1, False, 1, "s"), {}, OverflowError, r"^(?!argument)"),
    ("ResultMessage", ("r", 1, 1, 1, "s"), {}, TypeError, r"^argument 'is_error': "),
    ("ResultMessage", ("r", 1, None, 1, "s"), {}, TypeError, r"^argument 'is_error': "),
    ("ResultMessage", ("r", 1, False, 2**32, "s"), {}, OverflowError,
     r"^out of range integral type conversion attempted$"),
    ("ResultMessage", ("r", 1, False, -1, "s"), {}, OverflowError, r"^(?!argument)"),
    ("ResultMessage", ("r", 1, False, 1, "s", "1.0"), {}, TypeError, r"^argument 'total_cost_usd': "),
    ("ResultMessage", ("r", 1, False, 1, "s", 10**400), {}, OverflowError, r"^(?!argument)"),
    ("StreamEvent", ("u", "s", {"a": 1}), {}, TypeError, r"^argument 'event': "),
    ("ControlMessage", ("r", "s"), {}, TypeError, r"^ControlMessage\.__new__\(\) .*'data'"),
    ("ControlResponse", ("r", None, "d"), {}, TypeError, r"^argument 'subtype': "),
    ("ProxyConfig", ("p", "cmd"), {}, TypeError, rf"^argument 'command': {VEC}$"),
    ("ProxyConfig", ("p", ["x", 1]), {}, TypeError, r"^argument 'command': "),
    ("ProxyConfig", ("p", None), {}, TypeError, r"^argument 'command': "),
    ("ProxyConfig", ("p", (x for x in ["a"])), {}, TypeError, r"^argument 'command': "),
    ("SessionUpdate", (11,), {}, TypeError, r"^argument 'kind': .*UpdateKind"),
    ("ContentBlock", (0,), {}, TypeError, r"^argument 'content_type': .*ContentType"),
    ("Message", (1, []), {}, TypeError, r"^argument 'role': .*MessageRole"),
]


@pytest.mark.parametrize("cls,args,kwargs,error,message", REFUSALS)
def test_argument_refusals(native, cls, args, kwargs, error, message):
    with pytest.raises(error) as info:
        getattr(native, cls)(*args, **kwargs)
    assert type(info.value) is error
    if message:
        import re

        assert re.search(message, str(info.value)), str(info.value)


def test_str_subclasses_are_strings(native):
    t = native.ToolDefinition(Sub("n"), Sub("d"), Sub("s"))
    assert type(t.name) is str and t.name == "n"
    c = native.ClientConfig([Sub("a")], env={Sub("k"): Sub("v")})
    assert c.command == ["a"] and c.env == {"k": "v"}


def test_getters_hand_out_fresh_copies(native):
    c = native.ClientConfig(["agent"], env={"A": "1"})
    c.command.append("x")
    c.env["B"] = "2"
    assert c.command == ["agent"] and c.env == {"A": "1"}
    assert c.command is not c.command
    p = native.ProxyConfig("p", ["x"])
    p.command.append("y")
    assert p.command == ["x"]


def test_client_config_setters(native):
    c = native.ClientConfig(["agent"], "/tmp")
    c.command = ("a", "b")
    c.cwd = None
    c.env = {"K": "V"}
    c.timeout_secs = U64_MAX
    assert (c.command, c.cwd, c.env, c.timeout_secs) == (["a", "b"], None, {"K": "V"}, U64_MAX)
    for field, value, error, message in [
        ("command", "ab", TypeError, f"argument 'command': {VEC}"),
        ("cwd", 1, TypeError, "argument 'cwd': "),
        ("env", None, TypeError, "argument 'env': "),
        ("timeout_secs", -1, OverflowError, ""),
    ]:
        with pytest.raises(error) as info:
            setattr(c, field, value)
        assert str(info.value).startswith(message)
    assert (c.command, c.cwd, c.env, c.timeout_secs) == (["a", "b"], None, {"K": "V"}, U64_MAX)
    for field in ("command", "cwd", "env", "timeout_secs"):
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(c, field)


@pytest.mark.parametrize("make,field", [
    (lambda m: m.Capabilities(), "sessions"),
    (lambda m: m.ToolDefinition("n", "d", "s"), "name"),
    (lambda m: m.ResultMessage("r", 1, False, 1, "s"), "num_turns"),
    (lambda m: m.ProxyConfig("p", []), "command"),
    (lambda m: m.SessionUpdate(m.UpdateKind.Done), "text"),
    (lambda m: m.Message(m.MessageRole.User, []), "content"),
    (lambda m: m.ControlMessage("r", "s", "d"), "data"),
])
def test_other_fields_are_read_only(native, make, field):
    obj = make(native)
    with pytest.raises(AttributeError):
        setattr(obj, field, getattr(obj, field))


def test_identity_equality_and_hashing(native):
    a = native.ToolDefinition("n", "d", "s")
    b = native.ToolDefinition("n", "d", "s")
    # Equal only to itself, and by the type's own comparison, not the identity fallback of ==.
    assert a != b and a.__eq__(a) is True and a.__eq__(b) is NotImplemented
    assert len({a: 1, b: 2}) == 2


def test_getter_through_the_class_checks_the_object(native):
    with pytest.raises(TypeError):
        native.ToolDefinition.name.__get__(native.StreamEvent("u", "s", "e"))
    with pytest.raises(TypeError):
        native.ToolDefinition.__repr__(native.StreamEvent("u", "s", "e"))


def test_message_content_and_text(native):
    T, B = native.ContentType, native.ContentBlock
    blocks = (B(T.Text, "A"), B(T.ToolUse, "B"), B(T.Text), B(T.Text, "C"))
    m = native.Message(native.MessageRole.Assistant, blocks, stop_reason="EndTurn")
    assert m.text() == "AC"
    assert native.Message(native.MessageRole.User, []).text() == ""
    first, second = m.content, m.content
    assert first is not second and first[0] is not second[0]
    assert [b.text for b in first] == ["A", "B", None, "C"]
    assert first[1].content_type == T.ToolUse
    first.clear()
    assert len(m.content) == 4
    assert (m.session_id, m.stop_reason) == (None, "EndTurn")
    with pytest.raises(TypeError):
        m.text(1)
    with pytest.raises(TypeError, match=rf"^argument 'content': {VEC}$"):
        native.Message(native.MessageRole.User, "text")
    with pytest.raises(TypeError, match=r"^argument 'content': .*ContentBlock"):
        native.Message(native.MessageRole.User, [B(T.Text), "block"])
    assert native.Message.text.__text_signature__ == "($self)"
    assert native.Message.text.__doc__ == "Convenience: return concatenated text of all `Text` content blocks."


def test_session_update_fields(native):
    names = ["text", "tool_name", "tool_input", "tool_use_id", "error", "stop_reason", "tool_kind", "tool_status",
             "tool_content", "tool_locations", "mode_id", "plan_json", "config_json", "commands_json", "usage_json",
             "session_info_json", "rate_limit_json"]
    empty = native.SessionUpdate(native.UpdateKind.Done)
    assert all(getattr(empty, n) is None for n in names)
    values = [f"v{i}" for i in range(len(names))]
    values[3] = ""  # an empty string is kept, not read as None
    full = native.SessionUpdate(native.UpdateKind.Usage, *values)
    assert [getattr(full, n) for n in names] == values
    assert full.kind == native.UpdateKind.Usage
    with pytest.raises(TypeError, match=r"^argument 'plan_json': "):
        native.SessionUpdate(native.UpdateKind.Plan, plan_json=[{"step": 1}])


def test_docstrings_of_fields(native):
    assert native.ClientConfig.timeout_secs.__doc__ == "Connection timeout in seconds."
    assert native.ClientConfig.command.__doc__.startswith("Shell command to spawn the agent (e.g. `[")
    assert native.Capabilities.modes.__doc__ == 'Supported agent modes (e.g. "ask", "code", "architect").'
    assert native.SessionUpdate.tool_status.__doc__ == "Tool status (pending, in_progress, completed, failed)."
    assert native.ControlResponse.request_id.__doc__ == "Must match the ``request_id`` of the original request."
    assert native.PermissionResponse.decision.__doc__ == '"allow" or "deny".'


# Getters documented as empty have the empty docstring, not None.
EMPTY_GETTER_DOCS = {
    "ContentBlock": ["content_type", "text", "tool_name", "tool_input", "tool_use_id"],
    "Message": ["role", "content", "session_id"],
    "SessionUpdate": ["kind", "text", "tool_name", "tool_input", "tool_use_id", "error"],
    "ToolDefinition": ["name", "description"],
}


@pytest.mark.parametrize("cls", sorted(EMPTY_GETTER_DOCS))
def test_empty_getter_docstrings(native, cls):
    for field in EMPTY_GETTER_DOCS[cls]:
        assert getattr(getattr(native, cls), field).__doc__ == "", field


def test_native_constructors_and_copies(native, testing):
    caps = testing.native_capabilities()
    assert type(caps) is native.Capabilities and caps.modes == ["ask", "code"] and caps.proxy is True
    messages = testing.native_messages()
    assert [type(m) for m in messages] == [native.Message, native.Message]
    assert messages[0].text() == "hello" and messages[0].session_id == "s1" and messages[1].content == []
    update = testing.native_session_update()
    assert update.kind == native.UpdateKind.Done and update.stop_reason == "EndTurn"
    assert testing.copy_tool_definition(native.ToolDefinition("n", "d", "s")) == ["n", "d", "s"]
    with pytest.raises(TypeError, match=r"^argument 'definition': .*ToolDefinition"):
        testing.copy_tool_definition(native.ProxyConfig("n", []))
    assert testing.copy_proxy_config(native.ProxyConfig("p", ["x", "y"])) == ["p", "x", "y"]
    with pytest.raises(TypeError, match=r"^argument 'proxy': .*ProxyConfig"):
        testing.copy_proxy_config("p")
    first, second = testing.proxy_list(["a", "b"]), testing.proxy_list(["a", "b"])
    assert [p.name for p in first] == ["a", "b"] and first[0].command == ["a", "--flag"]
    assert first[0] is not second[0] and first[0] != second[0]
    config = native.ClientConfig(["agent"], env={"K": "V"})
    copy = testing.copy_client_config(config)
    config.command = ["other"]
    assert copy.command == ["agent"] and copy.env == {"K": "V"}
