"""Printed forms: the quoted form of strings (with its Unicode table) and every class's __repr__."""
import unicodedata

import pytest

# (text, quoted form)
QUOTED = [
    ("", '""'),
    ("plain 'single' quotes", "\"plain 'single' quotes\""),
    ('a"b\\c', '"a\\"b\\\\c"'),
    ("\t\r\n\0", '"\\t\\r\\n\\0"'),
    ("\x01\x1f\x7f\x9f", '"\\u{1}\\u{1f}\\u{7f}\\u{9f}"'),  # other controls
    ("é中😀Ω\ufffd", '"é中😀Ω\ufffd"'),  # printable non-ASCII unchanged
    ("e\u0301", '"e\\u{301}"'),  # a combining mark extends the preceding grapheme
    ("\u0301", '"\\u{301}"'),
    ("a\u00a0b\u3000c d", '"a\\u{a0}b\\u{3000}c d"'),  # separators other than the space
    ("\u2028\u2029", '"\\u{2028}\\u{2029}"'),
    ("\u200b\ufeff", '"\\u{200b}\\u{feff}"'),  # format characters
    ("\ue000\U0010fffd", '"\\u{e000}\\u{10fffd}"'),  # private use
    ("\u0378", '"\\u{378}"'),  # unassigned
]


@pytest.mark.parametrize("text,expected", QUOTED)
def test_quoted_form(testing, text, expected):
    assert testing.quoted(text) == expected


# code point -> escaped?, a few of each class
CODE_POINTS = {
    "control": ([0x00, 0x1F, 0x7F, 0x85, 0x9F], True),
    "format": ([0xAD, 0x200B, 0x200D, 0xFEFF, 0xE0001], True),
    "surrogate": ([0xD800, 0xDBFF, 0xDC00, 0xDFFF], True),
    "private use": ([0xE000, 0xF8FF, 0xF0000, 0x10FFFD], True),
    "unassigned": ([0x0378, 0x0530, 0xFFFF, 0x10FFFF], True),
    "separator": ([0xA0, 0x1680, 0x2028, 0x2029, 0x3000], True),
    "grapheme extend": ([0x0300, 0x20DD, 0x200C, 0xFF9E, 0x09BE, 0x1D165, 0xE0020], True),
    "printable": ([0x20, 0x41, 0x7E, 0xE9, 0x3A9, 0x4E2D, 0xFFFD, 0x1F600, 0x0903], False),
}


@pytest.mark.parametrize("kind", sorted(CODE_POINTS))
def test_unicode_table(testing, kind):
    points, escaped = CODE_POINTS[kind]
    for cp in points:
        assert testing.printed_escaped(cp) is escaped, hex(cp)


def test_unicode_table_agrees_with_the_interpreter_where_versions_match(testing):
    if unicodedata.unidata_version != testing.unicode_version():
        pytest.skip("the interpreter's Unicode version differs from the table's")
    for cp in range(0, 0x110000, 7):  # a sample across the whole range
        cat = unicodedata.category(chr(cp))
        if cat in ("Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Me", "Mn") or (cat == "Zs" and cp != 0x20):
            assert testing.printed_escaped(cp), hex(cp)
        elif cat != "Mc" and cat != "Lm":  # Other_Grapheme_Extend has a few Mc and Lm
            assert not testing.printed_escaped(cp), hex(cp)


# (construction from the module, printed form)
PRINTED_FORMS = [
    (lambda m: m.ClientConfig(["agent"]), 'ClientConfig(command=["agent"])'),
    (lambda m: m.ClientConfig(["a b", 'say "hi"'], "/tmp", {"K": "V"}),
     'ClientConfig(command=["a b", "say \\"hi\\""])'),
    (lambda m: m.Capabilities(), "Capabilities(sessions=false, tools=false, proxy=false, modes=[], models=[])"),
    (lambda m: m.Capabilities(True, False, True, ['a"b', "c"], ["m"]),
     'Capabilities(sessions=true, tools=false, proxy=true, modes=["a\\"b", "c"], models=["m"])'),
    (lambda m: m.ContentBlock(m.ContentType.Image), "ContentBlock(type=Image)"),
    (lambda m: m.ContentBlock(m.ContentType.ToolUse, "x", "y"), "ContentBlock(type=ToolUse)"),
    (lambda m: m.Message(m.MessageRole.User, []), 'Message(role=User, text=""...)'),
    (lambda m: m.SessionUpdate(m.UpdateKind.Done, text="t"), "SessionUpdate(kind=Done)"),
    (lambda m: m.ToolDefinition("n\\x", "d", "s"), 'ToolDefinition(name="n\\\\x")'),
    (lambda m: m.PermissionRequest("tool", "{}"), 'PermissionRequest(tool="tool")'),
    (lambda m: m.PermissionResponse("deny", "why"), 'PermissionResponse(decision="deny")'),
    (lambda m: m.ResultMessage("result", 1500, False, 3, "s"),
     'ResultMessage(subtype="result", turns=3, error=false)'),
    (lambda m: m.ResultMessage("r", 1, True, 4294967295, "s"),
     'ResultMessage(subtype="r", turns=4294967295, error=true)'),
    (lambda m: m.StreamEvent('u"1', "s", "secret"), 'StreamEvent(uuid="u\\"1", session="s")'),
    (lambda m: m.ControlMessage("r", "s", "secret"), 'ControlMessage(id="r", subtype="s")'),
    (lambda m: m.ControlResponse("r", "s", "secret"), 'ControlResponse(id="r", subtype="s")'),
    (lambda m: m.ProxyConfig("a\\b", ["cmd"]), 'ProxyConfig(name="a\\\\b")'),
]


@pytest.mark.parametrize("make,text", PRINTED_FORMS, ids=[text for _, text in PRINTED_FORMS])
def test_value_class_printed_forms(native, make, text):
    obj = make(native)
    assert repr(obj) == text
    assert str(obj) == text


@pytest.mark.parametrize("text,shown", [
    ("x" * 60, "x" * 60),
    ("x" * 61, "x" * 60),
    ("λ" * 61, "λ" * 60),  # code points, not bytes
    ('"' + "\n" * 70, '\\"' + "\\n" * 59),  # counted before escaping
])
def test_message_printed_form_cuts_at_sixty_code_points(native, text, shown):
    m = native.Message(native.MessageRole.Assistant, [native.ContentBlock(native.ContentType.Text, text)])
    assert repr(m) == f'Message(role=Assistant, text="{shown}"...)'
