"""NativeClient against the scripted fake agent, a real child process (tests/agents/fake_agent.py)."""

import asyncio
import gc
import json
import os
import re
import signal
import sys
import time
import weakref
from pathlib import Path

import pytest
import pytest_asyncio

import velotra_sdk._velotra_sdk as m

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "agents"))
from agent_harness import (  # noqa: E402
    Agent,
    is_running,
    open_descriptors,
    process_gone,
    thread_count,
    without_id,
    zombie_children,
)
from cancel_windows import Call, WindowLoop, cases  # noqa: E402
from conftest import stderr_holding  # noqa: E402
from waits import eventually, within  # noqa: E402

NOT_CONNECTED = "connection error: client not connected"
CLOSED = "connection error: background task closed"
DEFAULT_INFO = '{"name":"fake-agent","title":null,"version":"1.0"}'


@pytest.fixture
def agent(tmp_path):
    return lambda **scenario: Agent(tmp_path, **scenario)


@pytest_asyncio.fixture
async def clients():
    """Makes clients; each is disconnected afterwards, so that no agent outlives its test."""
    made = []

    def make(agent, **fields):
        c = agent.client(**fields)
        made.append(c)
        return c

    yield make
    for c in made:
        await within(c.disconnect())


@pytest_asyncio.fixture
async def connected(agent, clients):
    """A client connected to the default scenario, and its agent."""
    a = agent()
    c = clients(a)
    await within(c.connect())
    return c, a


# --- the class as Python sees it ------------------------------------------------------------------

METHODS = [
    ("set_permission_callback", "($self, callback)",
     "Store a Python permission callback to be invoked for tool use requests.\n\n"
     "Must be called before `connect()`. The callback signature should be:\n"
     "`async def callback(tool_name: str, tool_input: str, context) -> PermissionResult`"),
    ("connect", "($self)",
     "Spawn the agent subprocess and perform the ACP initialize handshake.\n\n"
     "Returns the agent's advertised [`Capabilities`]."),
    ("new_session", "($self, cwd=None, meta_json=None, mcp_servers_json=None)",
     "Create a new ACP session and return its ID."),
    ("load_session", "($self, session_id, cwd)", "Resume an existing session by ID."),
    ("set_session_mode", "($self, session_id, mode_id)",
     'Set the agent mode for a session (e.g. "ask", "code", "architect").'),
    ("set_config_option", "($self, session_id, config_id, value)",
     "Set a config option on a session (replaces set_mode/set_model)."),
    ("cancel_session", "($self, session_id)", "Cancel (interrupt) a running prompt in a session."),
    ("fork_session", "($self, session_id, cwd)", "Fork a session, creating a new session with shared history."),
    ("list_sessions", "($self, cwd)", "List available sessions. Returns JSON array."),
    ("resume_session", "($self, session_id, cwd)", "Resume an existing agent-side session."),
    ("prompt", "($self, text, session_id=None, content_json=None)",
     "Send a prompt to the agent within the given (or default) session.\n\n"
     "Returns a list of [`Message`] objects. Streaming is handled at the\n"
     "Python layer by wrapping this in an async iterator."),
    ("send_prompt", "($self, text, session_id=None, content_json=None)",
     "Send a prompt without waiting for completion.\n\n"
     "Use with [`recv_update`] for real-time streaming. The prompt is sent\n"
     "to the background ACP task and streaming events can be polled via\n"
     "`recv_update()` until `None` is returned."),
    ("recv_update", "($self)",
     "Receive the next streaming update from the agent.\n\n"
     "Returns a [`SessionUpdate`] for each chunk (text, thought, tool use,\n"
     "mode change, plan, config, commands, usage, session info),\n"
     "or `None` when the prompt is complete."),
    ("capabilities", "($self)", "Return the capabilities received during the initialize handshake."),
    ("agent_info", "($self)", "Return agent info as a JSON string (name, version, title)."),
    ("disconnect", "($self)", "Disconnect from the agent and terminate the subprocess."),
]


def test_class_and_methods_documentation():
    cls = m.NativeClient
    assert cls.__text_signature__ == "(config)"
    assert cls.__doc__ == (
        "Native-side ACP client exposed to Python.\n\n"
        "The Python `velotra_sdk.Client` class wraps this to provide a friendlier\n"
        "async API. `NativeClient` manages the agent subprocess lifecycle and\n"
        "delegates protocol messages through the tavo handler chain."
    )
    own = [name for name, value in vars(cls).items() if callable(value) and not name.startswith("__")]
    assert own == [name for name, _, _ in METHODS]
    for name, signature, doc in METHODS:
        method = getattr(cls, name)
        assert (method.__text_signature__, method.__doc__) == (signature, doc), name


def test_the_configuration_by_position_or_keyword_and_copied(agent):
    a = agent()
    config = a.config()
    for client in (m.NativeClient(config), m.NativeClient(config=config)):
        assert type(client) is m.NativeClient
    with pytest.raises(TypeError, match=r"^argument 'config': 'str' object is not an instance of 'ClientConfig'$"):
        m.NativeClient("python agent.py")
    with pytest.raises(TypeError, match=r"NativeClient\.__new__\(\)"):
        m.NativeClient()


ARGUMENT_ERRORS = [
    ("connect", (1,), {}, r"NativeClient.connect\(\) takes 0 positional arguments but 1 was given"),
    ("list_sessions", (), {}, r"^NativeClient\.list_sessions\(\) missing 1 required argument: 'cwd'$"),
    ("load_session", ("s",), {}, r"^NativeClient\.load_session\(\) missing 1 required argument: 'cwd'$"),
    ("fork_session", (), {"cwd": None}, r"missing 1 required argument: 'session_id'"),
    ("prompt", (5,), {}, r"^argument 'text'"),
    ("send_prompt", ("hi",), {"content_json": 3}, r"argument 'content_json'"),
    ("new_session", (), {"cwd": b"/"}, r"^argument 'cwd'"),
    ("set_session_mode", ("s", None), {}, r"argument 'mode_id'"),
    ("set_config_option", ("s", "c"), {"value": 1}, r"argument 'value'"),
    ("cancel_session", (), {"session": "s"}, r"unexpected keyword argument 'session'"),
    ("resume_session", ("s", None, None), {}, r"takes 2 positional arguments but 3 were given"),
    ("set_permission_callback", (), {}, r"missing 1 required argument: 'callback'"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("method,args,kwargs,match", ARGUMENT_ERRORS)
async def test_argument_errors_raise_before_any_work(agent, method, args, kwargs, match):
    client = agent().client()
    with pytest.raises(TypeError, match=match):
        getattr(client, method)(*args, **kwargs)


NOT_CONNECTED_CALLS = [
    ("new_session", ()),
    ("load_session", ("s", None)),
    ("set_session_mode", ("s", "m")),
    ("set_config_option", ("s", "c", "v")),
    ("cancel_session", ("s",)),
    ("fork_session", ("s", None)),
    ("list_sessions", (None,)),
    ("resume_session", ("s", "/")),
    ("prompt", ("hi", None, None)),
    ("send_prompt", ("hi",)),
    ("capabilities", ()),
    ("agent_info", ()),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("method,args", NOT_CONNECTED_CALLS)
async def test_methods_before_connect_fail_with_not_connected(agent, method, args):
    from velotra_sdk import exceptions

    client = agent().client()
    with pytest.raises(exceptions.ConnectionError, match=f"^{NOT_CONNECTED}$"):
        await within(getattr(client, method)(*args))


@pytest.mark.asyncio
async def test_recv_update_before_connect_finds_no_update_channel(agent):
    from velotra_sdk import exceptions

    # The update receiver slot is what it reads, not the client state.
    with pytest.raises(exceptions.ConnectionError, match="^connection error: update channel not initialized$"):
        await within(agent().client().recv_update())


@pytest.mark.asyncio
async def test_disconnect_before_connect_and_twice_is_no_error(connected, agent):
    assert await within(agent().client().disconnect()) == ()
    client, _ = connected
    assert await within(client.disconnect()) == ()
    assert await within(client.disconnect()) == ()


@pytest.mark.parametrize("method,args", [("connect", ()), ("new_session", ()), ("disconnect", ()), ("agent_info", ())])
def test_awaitable_methods_outside_a_running_loop_raise_runtime_error(agent, method, args):
    a = agent()
    client = a.client()
    with pytest.raises(RuntimeError, match="no running event loop"):
        getattr(client, method)(*args)
    assert a.lines() == []  # nothing was started


def test_set_permission_callback_stores_and_replaces():
    class Callback:
        def __call__(self, *args):
            return None

    client = m.NativeClient(m.ClientConfig(["true"]))
    first = Callback()
    gone = weakref.ref(first)
    assert client.set_permission_callback(first) is None
    del first
    gc.collect()
    assert gone() is not None  # held by the client
    assert client.set_permission_callback(None) is None
    gc.collect()
    assert gone() is None  # the replaced callable was released


# --- connect --------------------------------------------------------------------------------------

INITIALIZE_LINE = (
    b'{"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":false,'
    b'"writeTextFile":false},"terminal":false},"clientInfo":{"name":"velotra-agent-sdk","title":null,'
    b'"version":"0.1.0"},"protocolVersion":1},"id":"ID"}'
)


def initialize_result(**result):
    return {"replies": {"initialize": {"result": {"protocolVersion": 1, **result}}}}


HANDSHAKES = [
    # scenario, capabilities (sessions), agent_info
    ({}, True, DEFAULT_INFO),
    (initialize_result(agentInfo={"name": "n", "title": "T", "version": "2"}), False,
     '{"name":"n","title":"T","version":"2"}'),
    (initialize_result(agentCapabilities={"loadSession": True}, agentInfo={"version": "v", "name": "é\"\n"}), True,
     '{"name":"é\\"\\n","title":null,"version":"v"}'),
    (initialize_result(), False, None),
    (initialize_result(agentCapabilities={"loadSession": False}, authMethods=[], extra=1), False, None),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("scenario,sessions,info", HANDSHAKES)
async def test_handshake_variants(agent, clients, scenario, sessions, info):
    a = agent(**scenario)
    client = clients(a)
    caps = await within(client.connect())
    expected = (sessions, True, False, [], [])
    assert (caps.sessions, caps.tools, caps.proxy, caps.modes, caps.models) == expected
    again = await within(asyncio.gather(client.capabilities(), client.capabilities()))
    assert [(c.sessions, c.tools, c.proxy, c.modes, c.models) for c in again] == [expected, expected]
    assert await within(client.agent_info()) == info
    assert [without_id(line) for line in a.lines()] == [INITIALIZE_LINE]


CONNECT_FAILURES = [
    # scenario, exception class, message
    ({"replies": {"initialize": {"error": {"code": -32000, "message": "no thanks", "data": {"why": [1]}}}}},
     "ProtocolError", 'protocol error: no thanks: {"why":[1]}'),
    ({"replies": {"initialize": {"result": {"protocolVersion": 1, "agentCapabilities": 5}}}},
     "ProtocolError", "protocol error: Parse error"),
    ({"replies": {"initialize": "exit"}}, "ConnectionError",
     "connection error: ACP background task dropped before sending capabilities"),
    ({"exit_at_start": True}, "ConnectionError",
     "connection error: ACP background task dropped before sending capabilities"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("scenario,cls,message", CONNECT_FAILURES)
async def test_a_failed_handshake_fails_connect_and_leaves_no_agent(agent, capfd, scenario, cls, message):
    from velotra_sdk import exceptions

    a = agent(stay_after_eof=True, **scenario)
    client = a.client()
    with pytest.raises(getattr(exceptions, cls)) as raised:
        await within(client.connect())
    assert str(raised.value) == message
    assert await eventually(lambda: process_gone(a.pid()), 5)
    with pytest.raises(exceptions.ConnectionError, match=NOT_CONNECTED):
        await within(client.capabilities())  # the state is left as it was
    if cls == "ProtocolError":
        err = await stderr_holding(capfd, "velotra-sdk: ACP background task error: ", 5)
        assert "velotra-sdk: ACP background task error: " in err


SPAWN_FAILURES = [
    ([], {}, "connection error: agent command must not be empty"),
    (["velotra-no-such-agent-program"], {}, "connection error: failed to spawn agent: "),
    (["/nonexistent/agent"], {}, "connection error: failed to spawn agent: "),
    ([sys.executable], {"cwd": "/nonexistent-directory"}, "connection error: failed to spawn agent: "),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("command,fields,message", SPAWN_FAILURES)
async def test_spawn_failures(command, fields, message):
    from velotra_sdk import exceptions

    client = m.NativeClient(m.ClientConfig(command, **fields))
    with pytest.raises(exceptions.ConnectionError) as raised:
        await within(client.connect())
    assert str(raised.value).startswith(message)
    assert str(raised.value) != "connection error: failed to spawn agent: "


@pytest.mark.asyncio
async def test_the_agent_gets_cwd_and_the_inherited_environment_with_env_added(agent, clients, tmp_path, monkeypatch):
    monkeypatch.setenv("VELOTRA_TEST_REPLACED", "host")
    monkeypatch.setenv("VELOTRA_TEST_KEPT", "kept")
    a = agent(env_file=str(tmp_path / "env"))
    client = clients(a, cwd="/", env={"VELOTRA_TEST_REPLACED": "agent", "VELOTRA_TEST_ADDED": "new"})
    # Set after the configuration was made, before connect: the environment is read at the call.
    os.environ["VELOTRA_TEST_LATE"] = "late"
    try:
        await within(client.connect())
    finally:
        del os.environ["VELOTRA_TEST_LATE"]
    env = json.loads((tmp_path / "env").read_text())
    seen = {k: env.get(k) for k in ("VELOTRA_TEST_REPLACED", "VELOTRA_TEST_KEPT", "VELOTRA_TEST_ADDED",
                                    "VELOTRA_TEST_LATE")}
    assert seen == {"VELOTRA_TEST_REPLACED": "agent", "VELOTRA_TEST_KEPT": "kept", "VELOTRA_TEST_ADDED": "new",
                    "VELOTRA_TEST_LATE": "late"}
    assert os.readlink(f"/proc/{a.pid()}/cwd") == "/"


@pytest.mark.asyncio
async def test_a_program_is_found_through_the_path_of_the_environment_at_the_call(agent, clients, tmp_path,
                                                                                 monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    a = agent()
    launcher = bin_dir / "velotra-fake-agent"
    launcher.write_text("#!/bin/sh\nexec " + " ".join(f"'{part}'" for part in a.command) + "\n")
    launcher.chmod(0o755)
    client = m.NativeClient(m.ClientConfig(["velotra-fake-agent"]))
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    try:
        await within(client.connect())
        assert await within(client.agent_info()) == DEFAULT_INFO
    finally:
        await within(client.disconnect())


@pytest.mark.asyncio
async def test_changing_the_configuration_object_does_not_reach_the_client(agent, clients):
    a = agent()
    config = a.config()
    client = m.NativeClient(config)
    config.command = ["velotra-no-such-agent-program"]
    try:
        await within(client.connect())
        assert a.lines()  # the original agent was started
    finally:
        await within(client.disconnect())


@pytest.mark.asyncio
async def test_connect_gives_up_on_an_agent_that_does_not_answer_initialize_in_time(agent):
    from velotra_sdk import exceptions

    a = agent(replies={"initialize": "silent"}, watchdog=30)
    client = a.client(timeout_secs=1)
    with pytest.raises(exceptions.ConnectionError,
                       match="^connection error: agent did not answer initialize within 1 s$"):
        await within(client.connect())
    assert await eventually(lambda: process_gone(a.pid()))  # killed and reaped
    with pytest.raises(exceptions.ConnectionError, match=f"^{NOT_CONNECTED}$"):
        await within(client.capabilities())
    assert zombie_children() == []


@pytest.mark.asyncio
@pytest.mark.parametrize("timeout_secs", [0, 5])
async def test_an_answer_within_the_bound_or_without_one_connects(agent, clients, timeout_secs):
    # The answer takes longer than a second; 0 sets no bound at all.
    late = {"result": {"protocolVersion": 1, "agentCapabilities": {}}, "delay": 1.5}
    client = clients(agent(replies={"initialize": late}), timeout_secs=timeout_secs)
    assert (await within(client.connect())).sessions is False


@pytest.mark.asyncio
async def test_a_cancelled_connect_leaves_no_agent(agent):
    a = agent(replies={"initialize": "silent"}, stay_after_eof=True)
    client = a.client()
    call = client.connect()
    assert await eventually(lambda: a.lines() != [])  # the agent runs and got the request
    call.cancel()
    with pytest.raises(asyncio.CancelledError):
        await within(call)
    assert await eventually(lambda: process_gone(a.pid()), 5)


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["time-out", "task cancelled", "future cancelled"])
@pytest.mark.parametrize("before", ["a fresh client", "a connected client"])
async def test_a_connect_given_up_as_it_ends_leaves_nothing_behind(agent, clients, before, how):
    # The loop is blocked while the agent answers the handshake, so that the give-up reaches the call only once the
    # connect is done on the native side, or about to be: either way it leaves no agent, no descriptor and no change to
    # the client, which still reads the first agent's stream, from the moment the caller learns of its give-up.
    from velotra_sdk import exceptions

    a = agent()
    client = clients(a)
    first = None
    reading = None
    if before == "a connected client":
        await within(client.connect())
        first = a.pid()
        session = await within(client.new_session())
        reading = asyncio.ensure_future(client.recv_update())
        await asyncio.sleep(0.05)
    await within(client.agent_info() if first else client.disconnect())  # the run time and the loop's queue are up
    descriptors = open_descriptors()
    call = {"time-out": lambda: asyncio.ensure_future(asyncio.wait_for(client.connect(), 0.01)),
            "task cancelled": lambda: asyncio.ensure_future(client.connect()),
            "future cancelled": lambda: client.connect()}[how]()
    await asyncio.sleep(0)
    time.sleep(1.0)  # the loop blocked: the agent answers meanwhile
    if how != "time-out":
        assert call.cancel()
    with pytest.raises((asyncio.CancelledError, asyncio.TimeoutError)):
        await within(call)
    # Right after the give-up, before anything else: the client is as it was.
    if first is None:
        with pytest.raises(exceptions.ConnectionError, match=f"^{NOT_CONNECTED}$"):
            await within(client.new_session())
    else:
        assert await within(client.new_session()) == "sess-2"  # the first agent's second session
    started = a.pid()  # the agent this connect started wrote its pid over the first's
    assert started != first
    assert await eventually(lambda: process_gone(started))
    assert await eventually(lambda: open_descriptors() == descriptors)
    if first is None:
        with pytest.raises(exceptions.ConnectionError, match=f"^{NOT_CONNECTED}$"):
            await within(client.capabilities())
    else:
        assert is_running(first)
        assert await within(client.agent_info()) == DEFAULT_INFO
        assert not reading.done()  # the first agent's stream is still the one read
        reading.cancel()
        assert await within(client.set_session_mode(session, "code")) == ()
        assert a.messages()[-1]["method"] == "session/set_mode"


@pytest.mark.parametrize("way, point, where", cases())
def test_a_connect_given_up_at_each_point_of_its_result_is_kept_by_one_place_only(agent, way, point, where):
    # The connection is the call's item: its caller has it, a future the caller keeps has it, or, where the result
    # never reached anybody (where an item would go back to its queue), it is undone: no agent, no connection.
    late = {"result": {"protocolVersion": 1, "agentCapabilities": {}}, "delay": 0.2}
    a = agent(replies={"initialize": late})
    client = a.client()

    async def main():
        try:
            def take():
                return client.connect()

            places = []
            call = Call(take)
            caller = asyncio.ensure_future(way(call))
            assert await eventually(lambda: call.future is not None)
            loop = asyncio.get_running_loop()
            if point == "before":
                call.cancel()
            else:
                loop.cancel_at(call.future, point, call.cancel)
            await within(asyncio.wait([caller]))
            if not caller.cancelled() and caller.exception() is None:
                assert isinstance(caller.result(), m.Capabilities)
                places.append("caller")
            elif not caller.cancelled() and not isinstance(caller.exception(), TimeoutError):
                raise caller.exception()
            if call.kept is not None and "caller" not in places:
                await within(asyncio.wait([call.kept]))
                if not call.kept.cancelled() and call.kept.exception() is None:
                    places.append("future")
            if places:
                assert (await within(client.capabilities())) is not None and is_running(a.pid())
            else:
                # An agent killed before it could write its pid is gone as well: no child of ours is left. One still
                # running writes it meanwhile.
                await asyncio.sleep(0.3)
                if Path(a.scenario["pid_file"]).exists():
                    assert await eventually(lambda: process_gone(a.pid()))
                assert await eventually(lambda: zombie_children() == [])
                from velotra_sdk import exceptions
                with pytest.raises(exceptions.ConnectionError, match=f"^{NOT_CONNECTED}$"):
                    await within(client.capabilities())
                places.append("queue")
            return places
        finally:
            await within(client.disconnect())

    with asyncio.Runner(loop_factory=WindowLoop) as runner:
        assert runner.run(main()) == [where]


@pytest.mark.asyncio
@pytest.mark.parametrize("field, change", [
    ("command[0]", lambda c: c.update(command=[c["command"][0] + "\0 --evil", *c["command"][1:]])),
    ("command[3]", lambda c: c.update(command=[*c["command"], "a\0b"])),
    ("cwd", lambda c: c.update(cwd="/tmp\0/does/not/exist")),
    ('env["X"]', lambda c: c.update(env={"X": "1\0PERM=1"})),
    ("env", lambda c: c.update(env={"X\0PERM": "1"})),
])
async def test_a_nul_byte_in_what_starts_the_agent_is_refused_before_anything_starts(tmp_path, field, change):
    # The system would take the NUL for the end of the text, and start something else than what was asked.
    marker = tmp_path / "started"
    config = {"command": [sys.executable, "-c", f"open({str(marker)!r}, 'w')"]}
    change(config)
    client = m.NativeClient(m.ClientConfig(**config))
    with pytest.raises(ValueError, match=rf"^embedded null byte in ClientConfig\.{re.escape(field)}$"):
        client.connect()
    await asyncio.sleep(0.2)
    assert not marker.exists()
    from velotra_sdk import exceptions
    with pytest.raises(exceptions.ConnectionError, match=f"^{NOT_CONNECTED}$"):
        await within(client.capabilities())


@pytest.mark.asyncio
async def test_a_second_connect_starts_a_second_agent_and_leaves_the_first_running(agent, clients, tmp_path):
    a = agent()
    client = clients(a)
    await within(client.connect())
    first = a.pid()
    await within(client.connect())
    second = a.pid()  # the second agent wrote its own pid over the first's
    try:
        assert first != second and is_running(first) and is_running(second)
        assert await within(client.new_session()) == "sess-1"
        assert a.messages()[-1]["method"] == "session/new"
        assert await within(client.disconnect()) == ()
        assert process_gone(second) and is_running(first)  # disconnect stops the agent of the current state
    finally:
        os.kill(first, signal.SIGKILL)


# --- session methods ------------------------------------------------------------------------------

CWD = os.getcwd()
SESSION_CALLS = [
    # call, args, (method, params) the agent receives, result
    ("new_session", (), ("session/new", {"cwd": CWD, "mcpServers": []}), "sess-1"),
    ("new_session", ("/w", '{"b":1,"a":[true]}', "[]"),
     ("session/new", {"_meta": {"a": [True], "b": 1}, "cwd": "/w", "mcpServers": []}), "sess-1"),
    ("new_session", ("/w", "not json", "{bad"), ("session/new", {"cwd": "/w", "mcpServers": []}), "sess-1"),
    ("new_session", ("/w", "[1]", '[{"name":"x","command":"/bin/x","args":["-v"],"env":[]}]'),
     ("session/new", {"cwd": "/w", "mcpServers": [{"args": ["-v"], "command": "/bin/x", "env": [], "name": "x"}]}),
     "sess-1"),
    ("load_session", ("s-9", None), ("session/load", {"cwd": CWD, "mcpServers": [], "sessionId": "s-9"}), "s-9"),
    ("load_session", ("s-9", "/w"), ("session/load", {"cwd": "/w", "mcpServers": [], "sessionId": "s-9"}), "s-9"),
    ("set_session_mode", ("s", "code"), ("session/set_mode", {"modeId": "code", "sessionId": "s"}), ()),
    ("set_config_option", ("s", "c", "v"),
     ("session/set_config_option", {"configId": "c", "sessionId": "s", "value": "v"}), '{"a":{"b":3,"y":2},"z":1}'),
    ("cancel_session", ("nope",), ("session/cancel", {"sessionId": "nope"}), ()),
    ("fork_session", ("s", None), ("session/fork", {"cwd": CWD, "sessionId": "s"}), "fork-1"),
    ("list_sessions", (None,), ("session/list", {}), '{"sessions":[{"sessionId":"sess-1"}]}'),
    ("list_sessions", ("/w",), ("session/list", {"cwd": "/w"}), '{"sessions":[{"sessionId":"sess-1"}]}'),
    ("resume_session", ("s-7", None), ("session/resume", {"cwd": CWD, "sessionId": "s-7"}), "s-7"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("method,args,sent,result", SESSION_CALLS)
async def test_session_methods_send_their_request_and_return_the_reply(connected, method, args, sent, result):
    client, a = connected
    assert await within(getattr(client, method)(*args)) == result
    if method == "cancel_session":  # nothing is awaited: wait for the notification to arrive
        assert await eventually(lambda: a.messages()[-1].get("method") == "session/cancel")
        assert "id" not in a.messages()[-1]
    wire_method, params = sent
    compact = json.dumps(params, separators=(",", ":"), sort_keys=True).encode()
    expected = b'{"jsonrpc":"2.0","method":"' + wire_method.encode() + b'","params":' + compact
    expected += b"}" if method == "cancel_session" else b',"id":"ID"}'
    assert without_id(a.lines()[-1]) == expected


FORK_RESULTS = [
    ({"sessionId": "x"}, "x"),
    ({"session_id": "f-2", "other": 1}, "f-2"),  # an agent that echoes the older form
    ({"sessionId": "x", "session_id": "y"}, "x"),
    ({"sessionId": 5, "session_id": "y"}, "y"),
    ({"session_id": 5}, ""),
    ({}, ""),
    (None, ""),
    ([], ""),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("result,expected", FORK_RESULTS)
async def test_fork_returns_the_forked_session_id(agent, clients, result, expected):
    client = clients(agent(replies={"session/fork": {"result": result}}))
    await within(client.connect())
    assert await within(client.fork_session("s", "/w")) == expected


AGENT_ERROR = {"error": {"code": -32002, "message": "refused", "data": {"z": 1, "a": "t"}}}
PRINTED_AGENT_ERROR = 'protocol error: refused: {"a":"t","z":1}'

SESSION_REQUESTS = [
    ("new_session", (), "session/new", "session reply dropped"),
    ("load_session", ("s", None), "session/load", "load session reply dropped"),
    ("set_session_mode", ("s", "m"), "session/set_mode", "set mode reply dropped"),
    ("set_config_option", ("s", "c", "v"), "session/set_config_option", "set config reply dropped"),
    ("fork_session", ("s", None), "session/fork", "fork session reply dropped"),
    ("list_sessions", (None,), "session/list", "list sessions reply dropped"),
    ("resume_session", ("s", None), "session/resume", "resume session reply dropped"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("method,args,wire,dropped", SESSION_REQUESTS)
async def test_an_error_reply_is_a_protocol_error_and_the_client_goes_on(agent, clients, method, args, wire, dropped):
    from velotra_sdk import exceptions

    client = clients(agent(replies={wire: AGENT_ERROR}))
    await within(client.connect())
    with pytest.raises(exceptions.ProtocolError) as raised:
        await within(getattr(client, method)(*args))
    assert str(raised.value) == PRINTED_AGENT_ERROR
    assert await within(client.new_session() if wire != "session/new" else client.list_sessions(None))


@pytest.mark.asyncio
@pytest.mark.parametrize("method,args,wire,dropped", SESSION_REQUESTS)
async def test_an_agent_that_dies_on_a_request_drops_its_reply(agent, clients, method, args, wire, dropped):
    from velotra_sdk import exceptions

    client = clients(agent(replies={wire: "exit"}))
    await within(client.connect())
    with pytest.raises(exceptions.ConnectionError, match=f"^connection error: {dropped}$"):
        await within(getattr(client, method)(*args))


REPLY_THEN_EXIT = [
    # call, args, the request, its answer's result, what the call returns
    ("new_session", (), "session/new", {"sessionId": "s-1"}, "s-1"),
    ("load_session", ("s", "/w"), "session/load", {}, "s"),
    ("set_session_mode", ("s", "m"), "session/set_mode", {}, ()),
    ("set_config_option", ("s", "c", "v"), "session/set_config_option", {"a": 1}, '{"a":1}'),
    ("fork_session", ("s", "/w"), "session/fork", {"session_id": "f"}, "f"),
    ("list_sessions", (None,), "session/list", {"sessions": []}, '{"sessions":[]}'),
    ("resume_session", ("s", "/w"), "session/resume", {}, "s"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("newline", [True, False], ids=["line", "unterminated"])
@pytest.mark.parametrize("method,args,wire,result,returned", REPLY_THEN_EXIT, ids=[r[0] for r in REPLY_THEN_EXIT])
async def test_a_reply_the_agent_exits_right_after_reaches_its_caller(agent, method, args, wire, result, returned,
                                                                      newline):
    # The end of the agent's output follows its reply at once; as the last line, the reply has no line feed.
    a = agent(replies={wire: {"result": result, "exit_after": True, "newline": newline}})

    async def once():
        client = a.client()
        await within(client.connect())
        try:
            return await within(getattr(client, method)(*args))
        finally:
            await within(client.disconnect())

    assert await asyncio.gather(*(once() for _ in range(10))) == [returned] * 10


@pytest.mark.asyncio
@pytest.mark.parametrize("method,args", [(m_, a_) for m_, a_, _, _ in SESSION_REQUESTS] + [("cancel_session", ("s",))])
async def test_after_disconnect_commands_find_the_background_task_closed(connected, method, args):
    from velotra_sdk import exceptions

    client, a = connected
    caps = await within(client.capabilities())
    assert await within(client.disconnect()) == ()
    with pytest.raises(exceptions.ConnectionError, match=f"^{CLOSED}$"):
        await within(getattr(client, method)(*args))
    # What connect stored stays readable.
    assert (await within(client.capabilities())).sessions == caps.sessions
    assert await within(client.agent_info()) == DEFAULT_INFO
    assert process_gone(a.pid())


# --- disconnect -----------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_disconnect_ends_an_agent_that_ignores_sigterm_and_whose_grandchild_holds_its_output(
    agent, tmp_path, capfd
):
    from velotra_sdk import exceptions

    a = agent(ignore_sigterm=True, grandchild_file=str(tmp_path / "grandchild"), watchdog=30,
              replies={"session/new": "silent"})
    client = a.client()
    await within(client.connect())
    grandchild = int((tmp_path / "grandchild").read_text())
    try:
        # A request the agent never answers holds the command loop: only the end of the connection ends it.
        pending = asyncio.ensure_future(client.new_session())
        assert await eventually(lambda: a.messages()[-1]["method"] == "session/new")
        assert await within(client.disconnect(), 5) == ()
        assert process_gone(a.pid())
        assert is_running(grandchild)  # still holding the agent's output
        with pytest.raises(exceptions.ConnectionError, match="^connection error: session reply dropped$"):
            await within(pending, 5)
        with pytest.raises(exceptions.ConnectionError, match=f"^{CLOSED}$"):
            await within(client.list_sessions(None))
        assert "background task error" not in capfd.readouterr().err
    finally:
        os.kill(grandchild, signal.SIGKILL)


@pytest.mark.asyncio
async def test_once_disconnect_returns_every_command_finds_the_background_task_closed(agent):
    # The command loop is dropped with the connection while it waits for a reply; disconnect returns once it is
    # gone, so that the next command can never be queued for a loop that drops it unanswered.
    from velotra_sdk import exceptions

    a = agent(replies={"session/new": "silent"})
    for _ in range(100):
        client = a.client()
        await within(client.connect())
        pending = asyncio.ensure_future(client.new_session("/w"))
        await asyncio.sleep(0)
        assert await within(client.disconnect()) == ()
        with pytest.raises(exceptions.ConnectionError, match=f"^{CLOSED}$"):
            await within(client.list_sessions(None))
        with pytest.raises(exceptions.ConnectionError):
            await within(pending)


@pytest.mark.asyncio
async def test_disconnect_does_not_wait_for_the_calls_queued_before_it(agent):
    from velotra_sdk import exceptions

    a = agent(replies={"session/new": "silent"})
    client = a.client()
    await within(client.connect())
    # The first is sent and never answered; the others wait behind it.
    calls = [asyncio.ensure_future(client.new_session("/w")) for _ in range(40)]
    assert await eventually(lambda: any(msg.get("method") == "session/new" for msg in a.messages()))
    await asyncio.sleep(0.1)
    assert await within(client.disconnect(), 5) == ()
    results = await within(asyncio.gather(*calls, return_exceptions=True))
    assert {type(r) for r in results} == {exceptions.ConnectionError}, {str(r) for r in results}
    assert {str(r) for r in results} <= {"connection error: session reply dropped", CLOSED}
    assert process_gone(a.pid())


@pytest.mark.asyncio
async def test_200_connect_and_disconnect_cycles_leave_nothing_behind(agent):
    a = agent()
    client = a.client()

    async def cycle():
        await within(client.connect())
        await within(client.disconnect())

    for _ in range(10):
        await cycle()  # the run time's threads and the first-use caches
    before = (open_descriptors(), thread_count())
    for _ in range(200):
        await cycle()
    # The run time's blocking pool keeps its threads and grows at a new peak of concurrent pipe reads, by one
    # now and then; a leak would grow with the cycles.
    assert await eventually(lambda: open_descriptors() <= before[0] and thread_count() <= before[1] + 2, 5), (
        before, (open_descriptors(), thread_count()))
    assert zombie_children() == []


@pytest.mark.asyncio
async def test_a_line_that_is_no_message_is_answered_with_a_null_id(agent, clients):
    a = agent(after_handshake={"raw_hex": b"agent v1 starting up\n".hex()})
    client = clients(a)
    await within(client.connect())
    assert await within(client.new_session("/w")) == "sess-1"  # the connection goes on
    answer = b'{"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null}'
    assert await eventually(lambda: answer in a.lines())


# --- the background task's standard-error line ----------------------------------------------------

INVALID_UTF8 = ["ff0a", "c3280a", "eda0800a"]


@pytest.mark.asyncio
@pytest.mark.parametrize("raw", INVALID_UTF8)
async def test_an_agent_writing_invalid_utf8_makes_the_background_task_report_it(agent, clients, capfd, raw):
    client = clients(agent(after_handshake={"raw_hex": raw}))
    await within(client.connect())
    err = await stderr_holding(capfd, "velotra-sdk: ACP background task error: ", 3)
    assert "velotra-sdk: ACP background task error: Internal error" in err
    assert "stream did not contain valid UTF-8" in err
