"""Text signatures and docstrings of every class and every method of the active classes, in one table."""

import pytest

import velotra_sdk._velotra_sdk as m

# "Class" or "Class.method" -> (text signature, docstring without the signature; None: not checked here).
# The methods of a class are listed in the order the class lists them, and they are all of its public ones.
DOCUMENTED = {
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
    "NativeControlProtocol": ("()", "Bidirectional control protocol handler.\n\n"
                                    "Reads JSON messages from agent stdout in a background task, classifies\n"
                                    "them as control requests or conversation messages, and routes accordingly."),
    "NativeControlProtocol.start": ("($self, stdin_fd, stdout_fd)",
                                    "Start the control protocol read/write loops.\n\n"
                                    "Takes ownership of the agent's stdin and stdout streams."),
    "NativeControlProtocol.send_control_request": ("($self, subtype, data)",
                                                   "Send a control request from the SDK to the agent.\n\n"
                                                   "Returns the JSON response data from the agent."),
    "NativeControlProtocol.send_control_response": ("($self, request_id, subtype, data)",
                                                    "Send a control response from the SDK back to the agent."),
    "NativeControlProtocol.recv_message": ("($self)",
                                           "Receive the next message from the conversation channel.\n\n"
                                           "Returns ``None`` if the channel is closed."),
    "NativeControlProtocol.set_permission_callback": ("($self, callback)", "Register the permission check callback."),
    "NativeControlProtocol.set_hook_callback": ("($self, callback)", "Register the hook dispatch callback."),
    "NativeControlProtocol.set_mcp_callback": ("($self, callback)", "Register the MCP tool request callback."),
    "NativeControlProtocol.is_running": ("($self)", "Whether the protocol is currently running."),
    "NativeControlProtocol.stop": ("($self)", "Shut down the control protocol read/write loops."),
    "NativeToolRegistry": ("()", "Native-side tool registry exposed to Python.\n\n"
                                 "Manages tool definitions and their Python callback handlers."),
    "NativeToolRegistry.register": ("($self, definition, callback)",
                                    "Register a tool with its definition and Python callback."),
    "NativeToolRegistry.unregister": ("($self, name)", "Remove a registered tool by name."),
    "NativeToolRegistry.list_tools": ("($self)", "List all registered tool names."),
    "NativeToolRegistry.invoke": ("($self, name, input_json)",
                                  "Invoke a tool by name with the given JSON input string.\n\n"
                                  "Parses `input_json` as a dict and calls the registered async Python\n"
                                  "callback with keyword arguments. Returns the stringified result."),
    "NativeHookDispatcher": ("()", "Native-side hook dispatcher exposed to Python."),
    "NativeHookDispatcher.register": ("($self, hook_type, callback, priority=0)",
                                      "Register a hook callback for the given hook type."),
    "NativeHookDispatcher.dispatch": ("($self, hook_type, context_json)",
                                      "Dispatch all hooks of the given type with the provided context.\n\n"
                                      "Hooks run one after another, lowest priority first. Each receives the context "
                                      "parsed from JSON;\na hook that returns something other than None (or whose "
                                      "awaitable does) replaces the context\nwith the json.dumps text of that value. "
                                      "A hook that fails is skipped. Returns the final context\nas JSON text (a str)."),
    "NativeHookDispatcher.clear": ("($self, hook_type)", "Remove all hooks of a given type."),
    "NativeProxyChain": ("()", "Native-side proxy chain builder exposed to Python."),
    "NativeProxyChain.add": ("($self, proxy)", "Append a proxy to the end of the chain."),
    "NativeProxyChain.insert": ("($self, index, proxy)", "Insert a proxy at the specified position in the chain."),
    "NativeProxyChain.list": ("($self)", "Return the current chain as a list of proxy configs."),
    "NativeProxyChain.clear": ("($self)", "Clear all proxies from the chain."),
    "NativeProxyChain.build": ("($self)",
                               "Check that the chain holds at least one proxy; raises ProxyError when it is empty."),
}


def lookup(path):
    obj = m
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("path", DOCUMENTED)
def test_text_signature_and_docstring(path):
    obj = lookup(path)
    signature, doc = DOCUMENTED[path]
    assert obj.__text_signature__ == signature
    if doc is not None:
        assert obj.__doc__ == doc
    # The signature line is taken off the docstring.
    assert not obj.__doc__.startswith(path.rsplit(".", 1)[-1] + "(")


METHODS = {}
for _path in DOCUMENTED:
    _cls, _, _method = _path.partition(".")
    if _method:
        METHODS.setdefault(_cls, []).append(_method)


@pytest.mark.parametrize("cls", METHODS)
def test_the_public_methods_in_the_order_the_class_lists_them(cls):
    assert [n for n in vars(getattr(m, cls)) if not n.startswith("_")] == METHODS[cls]


def test_the_readmes_example_runs_as_written():
    import re
    import subprocess
    import sys
    from pathlib import Path

    root = Path(__file__).resolve().parents[2]
    section = (root / "README.md").read_text().split("## Using the client", 1)[1]
    example = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    done = subprocess.run([sys.executable, "-c", example], cwd=root, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        'agent: {"name":"velotra-demo-agent","title":"Velotra demo agent","version":"0.1.0"} loads sessions: True',
        'permission asked for Write hello.py (call-1) with '
        '{"content":"print(\\"Hello from the demo agent!\\")\\n","path":"hello.py"}',
        "",
        "[call-1: Failed]",
        "You did not allow me to write hello.py, so I left it.",
        "(turn over: EndTurn)",
        'You asked: "Does hello.py need anything else?". hello.py is ready and unchanged. (EndTurn)',
    ]
