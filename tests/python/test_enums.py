"""The four enums: members, integer values, comparison, printed forms, unhashability."""
import pytest

MEMBERS = {
    "HookType": ["PreToolUse", "PostToolUse", "PromptSubmit", "ResponseReceived", "SessionCreated",
                 "SessionDestroyed", "Connected", "Disconnected"],
    "UpdateKind": ["TextDelta", "ThoughtDelta", "ToolUseStart", "ToolUseEnd", "ToolUseUpdate", "ModeChange", "Plan",
                   "ConfigUpdate", "CommandsUpdate", "Usage", "SessionInfo", "Done", "Error", "RateLimit"],
    "ContentType": ["Text", "ToolUse", "ToolResult", "Image", "Error"],
    "MessageRole": ["User", "Assistant", "System", "Tool"],
}
DOCS = {
    "HookType": "Hook types corresponding to ACP lifecycle events.",
    "UpdateKind": "The kind of streaming update from the agent.",
    "ContentType": "Content type within a message.",
    "MessageRole": "The role of a message sender.",
}


@pytest.mark.parametrize("cls_name", sorted(MEMBERS))
def test_members_values_and_printed_forms(native, cls_name):
    cls = getattr(native, cls_name)
    assert cls.__doc__ == DOCS[cls_name]
    for value, name in enumerate(MEMBERS[cls_name]):
        member = getattr(cls, name)
        assert getattr(cls, name) is member  # made once, stored in the class
        assert type(member) is cls
        assert int(member) == value
        assert repr(member) == str(member) == f"{cls_name}.{name}"
        assert member == value and value == member
        assert member != value + 1
        assert bool(member)  # value 0 too: no truth test of its own


def test_comparison_rules(native):
    H, U, C = native.HookType, native.UpdateKind, native.ContentType
    assert U.Done == U.Done and U.Done != U.Error
    assert H.PostToolUse == True  # noqa: E712 - a bool is an int
    assert H.PreToolUse != 256  # no truncation to a byte
    assert not (H.PreToolUse == 2**64) and H.PreToolUse != -(2**70)
    assert H.PreToolUse != U.TextDelta  # same value, different enums
    assert C.Text != "Text" and C.Text != 0.0
    with pytest.raises(TypeError):
        H.Connected < H.Disconnected
    with pytest.raises(TypeError):
        H.Connected >= 1


def test_members_are_unhashable_and_not_indexes(native):
    with pytest.raises(TypeError):
        hash(native.MessageRole.User)
    with pytest.raises(TypeError):
        {native.HookType.Connected}
    with pytest.raises(TypeError):
        [1, 2][native.MessageRole.Assistant]
    with pytest.raises(TypeError):
        range(native.HookType.Connected)


def test_getters_hand_out_new_equal_members(native):
    u = native.SessionUpdate(native.UpdateKind.Plan)
    a, b = u.kind, u.kind
    assert a is not b and a == b == native.UpdateKind.Plan
    assert a is not native.UpdateKind.Plan


@pytest.mark.parametrize("make", [
    lambda m: m.SessionUpdate(0),
    lambda m: m.ContentBlock(0),
    lambda m: m.Message(1, []),
    lambda m: m.SessionUpdate(m.HookType.PreToolUse),
])
def test_an_equal_int_or_another_enum_is_refused(native, make):
    with pytest.raises(TypeError, match=r"^argument '(kind|content_type|role)': .*'(UpdateKind|ContentType|MessageRole)'"):
        make(native)


def test_native_hook_type_parameter(native, testing):
    assert testing.hook_type_value(native.HookType.Disconnected) == 7
    with pytest.raises(TypeError, match=r"^argument 'hook_type': .*HookType"):
        testing.hook_type_value(6)
