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


def test_active_class_docstrings(native):
    assert native.NativeClient.__doc__.startswith("Native-side ACP client exposed to Python.\n\n")
    assert native.NativeClient.__doc__.endswith("delegates protocol messages through the tavo handler chain.")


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


# (class, method, args, kwargs, message): argument errors name the method through its class; methods
# without parameters refuse arguments in the same words as the others.
METHOD_REFUSALS = [
    ("NativeHookDispatcher", "register", (), {},
     "NativeHookDispatcher.register() missing 2 required arguments: 'hook_type', 'callback'"),
    ("NativeHookDispatcher", "register", (0, 1, 2, 3), {},
     "NativeHookDispatcher.register() takes from 2 to 3 positional arguments but 4 were given"),
    ("NativeToolRegistry", "invoke", ("n",), {"input": "{}"},
     "NativeToolRegistry.invoke() got an unexpected keyword argument 'input'"),
    ("NativeToolRegistry", "unregister", ("n",), {"name": "n"},
     "NativeToolRegistry.unregister() got multiple values for argument 'name'"),
    ("NativeProxyChain", "list", (1,), {}, "NativeProxyChain.list() takes 0 positional arguments but 1 was given"),
    ("NativeControlProtocol", "recv_message", (1,), {},
     "NativeControlProtocol.recv_message() takes 0 positional arguments but 1 was given"),
    ("NativeControlProtocol", "stop", (), {"now": True},
     "NativeControlProtocol.stop() got an unexpected keyword argument 'now'"),
    ("NativeControlProtocol", "start", (1,), {},
     "NativeControlProtocol.start() missing 1 required argument: 'stdout_fd'"),
]


@pytest.mark.parametrize("cls,method,args,kwargs,message", METHOD_REFUSALS)
def test_method_argument_refusals(native, cls, method, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(getattr(native, cls)(), method)(*args, **kwargs)
    assert str(info.value) == message


def test_message_text_takes_no_argument(native):
    message = native.Message(native.MessageRole.User, [])
    with pytest.raises(TypeError) as info:
        message.text(1)
    assert str(info.value) == "Message.text() takes 0 positional arguments but 1 was given"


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
