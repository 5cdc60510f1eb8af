"""The module as imported: its names, its class objects and what importing it does."""
import importlib
import os
import subprocess
import sys
import textwrap

import pytest

ALL = [
    "__version__", "Capabilities", "MessageRole", "ContentType", "ContentBlock", "Message", "UpdateKind",
    "SessionUpdate", "ClientConfig", "ToolDefinition", "PermissionRequest", "PermissionResponse",
    "ResultMessage", "StreamEvent", "ControlMessage", "ControlResponse", "NativeControlProtocol",
    "NativeClient", "NativeToolRegistry", "HookType", "NativeHookDispatcher", "ProxyConfig", "NativeProxyChain",
]
CLASSES = ALL[1:]
ENUMS = ["MessageRole", "ContentType", "UpdateKind", "HookType"]

# class -> (text signature, docstring without the signature)
SIGNATURES = {
    "Capabilities": ("(sessions=False, tools=False, proxy=False, modes=..., models=...)",
                     "Agent capabilities advertised during the `initialize` handshake."),
    "ContentBlock": ("(content_type, text=None, tool_name=None, tool_input=None, tool_use_id=None)",
                     "A single content block inside a [`Message`]."),
    "Message": ("(role, content, session_id=None, stop_reason=None)", "A message exchanged between client and agent."),
    "ClientConfig": ("(command, cwd=None, env=..., timeout_secs=30)",
                     "Configuration for a velotra [`Client`] connection."),
    "ToolDefinition": ("(name, description, input_schema)", "Schema definition for a tool exposed to the agent."),
    "PermissionRequest": ("(tool_name, tool_input, tool_use_id=None, session_id=None)",
                          "A permission check request sent from agent to SDK via the control protocol."),
    "PermissionResponse": ("(decision, reason=None)", "The SDK's response to a permission check."),
    "ResultMessage": ("(subtype, duration_ms, is_error, num_turns, session_id, total_cost_usd=None, result=None)",
                      "Final result message sent by the agent when a query completes."),
    "StreamEvent": ("(uuid, session_id, event)", "A streaming event received from the agent during a query."),
    "ControlMessage": ("(request_id, subtype, data)", "A control message sent between SDK and agent."),
    "ControlResponse": ("(request_id, subtype, data)", "A control response sent from SDK back to the agent."),
    "ProxyConfig": ("(name, command)", "Configuration for a single proxy in the chain."),
    "NativeClient": ("(config)", None),
    "NativeControlProtocol": ("()", None),
    "NativeToolRegistry": ("()", "Native-side tool registry exposed to Python.\n\n"
                                 "Manages tool definitions and their Python callback handlers."),
    "NativeHookDispatcher": ("()", "Native-side hook dispatcher exposed to Python."),
    "NativeProxyChain": ("()", "Native-side proxy chain builder exposed to Python."),
}


def sample(m, name):
    """One instance of each class."""
    return {
        "Capabilities": lambda: m.Capabilities(),
        "ContentBlock": lambda: m.ContentBlock(m.ContentType.Text),
        "Message": lambda: m.Message(m.MessageRole.User, []),
        "SessionUpdate": lambda: m.SessionUpdate(m.UpdateKind.Done),
        "ClientConfig": lambda: m.ClientConfig(["agent"]),
        "ToolDefinition": lambda: m.ToolDefinition("n", "d", "{}"),
        "PermissionRequest": lambda: m.PermissionRequest("t", "{}"),
        "PermissionResponse": lambda: m.PermissionResponse("allow"),
        "ResultMessage": lambda: m.ResultMessage("result", 1, False, 1, "s"),
        "StreamEvent": lambda: m.StreamEvent("u", "s", "{}"),
        "ControlMessage": lambda: m.ControlMessage("r", "s", "{}"),
        "ControlResponse": lambda: m.ControlResponse("r", "s", "{}"),
        "ProxyConfig": lambda: m.ProxyConfig("p", ["x"]),
        "NativeClient": lambda: m.NativeClient(m.ClientConfig(["agent"])),
        "NativeControlProtocol": lambda: m.NativeControlProtocol(),
        "NativeToolRegistry": lambda: m.NativeToolRegistry(),
        "NativeHookDispatcher": lambda: m.NativeHookDispatcher(),
        "NativeProxyChain": lambda: m.NativeProxyChain(),
        "MessageRole": lambda: m.MessageRole.User,
        "ContentType": lambda: m.ContentType.Text,
        "UpdateKind": lambda: m.UpdateKind.Done,
        "HookType": lambda: m.HookType.Connected,
    }[name]()


def test_version_names_and_docstring(native):
    assert native.__version__ == "0.1.0"
    assert native.__all__ == ALL
    assert native.__doc__ == "The native extension module, importable as `velotra_sdk._velotra_sdk`."
    callables = sorted(n for n in dir(native) if callable(getattr(native, n)))
    assert callables == sorted(CLASSES)


def test_reimport_gives_the_same_module_and_no_second_set_of_names(native):
    del sys.modules["velotra_sdk._velotra_sdk"]
    try:
        again = importlib.import_module("velotra_sdk._velotra_sdk")
    finally:
        sys.modules["velotra_sdk._velotra_sdk"] = native
    assert again is native
    assert native.__all__ == ALL


@pytest.mark.parametrize("name", CLASSES)
def test_class_properties(native, name):
    cls = getattr(native, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    obj = sample(native, name)
    with pytest.raises(AttributeError):
        obj.undeclared = 1
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        import weakref

        weakref.ref(obj)


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_text_signature_and_docstring(native, name):
    cls = getattr(native, name)
    signature, doc = SIGNATURES[name]
    assert cls.__text_signature__ == signature
    if doc is not None:
        assert cls.__doc__ == doc
    assert not cls.__doc__.startswith(name + "(")


def test_active_class_docstrings(native):
    assert native.NativeClient.__doc__.startswith("Native-side ACP client exposed to Python.\n\n")
    assert native.NativeClient.__doc__.endswith("delegates protocol messages through the tavo handler chain.")
    assert native.NativeControlProtocol.__doc__ == (
        "Bidirectional control protocol handler.\n\n"
        "Reads JSON messages from agent stdout in a background task, classifies\n"
        "them as control requests or conversation messages, and routes accordingly.")


@pytest.mark.parametrize("name", ENUMS)
def test_enums_have_no_constructor(native, name):
    with pytest.raises(TypeError) as e:
        getattr(native, name)()
    assert str(e.value) == "No constructor defined for " + name
    assert getattr(native, name).__text_signature__ is None


def test_native_client_takes_a_client_config(native):
    native.NativeClient(config=native.ClientConfig(["agent"]))
    with pytest.raises(TypeError, match=r"^argument 'config': .*ClientConfig"):
        native.NativeClient("agent")
    with pytest.raises(TypeError, match=r"^NativeClient\.__new__\(\)"):
        native.NativeClient()


def run_python(code):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_import_starts_no_thread():
    # Native threads too: count the process's kernel tasks around the import.
    out = run_python("""
        import os, threading
        before = (len(os.listdir('/proc/self/task')), threading.active_count())
        import velotra_sdk._velotra_sdk
        after = (len(os.listdir('/proc/self/task')), threading.active_count())
        print(before == after)
    """)
    assert out.strip() == "True"


def test_second_interpreter_is_refused():
    # A legacy sub-interpreter (shared lock) may load single-phase modules: the refusal is ours.
    # Only _testcapi makes one from Python; distribution builds often leave it out.
    pytest.importorskip("_testcapi", reason="this Python has no _testcapi to make a legacy sub-interpreter")
    inner = (
        "import sys\n"
        "try:\n"
        "    import velotra_sdk._velotra_sdk\n"
        "    sys.stdout.write('imported\\n')\n"
        "except ImportError:\n"
        "    sys.stdout.write('ImportError\\n')\n"
    )
    out = run_python(f"""
        import _testcapi
        import velotra_sdk._velotra_sdk
        _testcapi.run_in_subinterp({inner!r})
    """)
    assert out.strip() == "ImportError"
