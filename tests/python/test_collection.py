"""Garbage collection of the classes that keep Python callables: a callable that refers back to the object that
keeps it (a bound method of its owner, the usual case) forms a cycle that the collector frees, and a collection
takes nothing from a connection or a call that is still under way."""

import asyncio
import gc
import os
import signal
import sys
import weakref
from pathlib import Path

import pytest

import velotra_sdk._velotra_sdk as m

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "agents"))
from agent_harness import Agent, process_gone  # noqa: E402
from waits import eventually, within  # noqa: E402

ALLOW = {"optionId": "yes", "name": "Yes", "kind": "allow_once"}
PERMISSION = {"request": {"method": "session/request_permission",
                          "params": {"sessionId": "s", "toolCall": {"toolCallId": "t1", "title": "Read a.py"},
                                     "options": [ALLOW, {"optionId": "no", "name": "No", "kind": "reject_once"}]}}}


def chunk(text):
    return {"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}}}


def descriptors():
    return len(os.listdir("/proc/self/fd"))


def collected(ref):
    gc.collect()
    return ref() is None


class ClientOwner:
    """Keeps a client whose permission callback is one of its own methods."""

    def __init__(self, agent):
        self.client = agent.client()
        self.asked = []
        self.client.set_permission_callback(self.decide)

    def decide(self, tool_name, tool_input, context):
        self.asked.append(tool_name)
        return m.PermissionResponse("allow")


@pytest.mark.asyncio
async def test_an_owner_of_a_client_is_collected_after_each_session_and_takes_its_descriptors(tmp_path):
    agent = Agent(tmp_path, turns=[[PERMISSION, chunk("read")]])

    async def one_session():
        owner = ClientOwner(agent)
        await within(owner.client.connect())
        [message] = await within(owner.client.prompt("read it", "s"))
        assert (message.text(), owner.asked) == ("read", ["Read a.py"])
        await within(owner.client.disconnect())
        return weakref.ref(owner)

    await one_session()  # the run time's own descriptors are made on first use
    gc.collect()
    before = descriptors()
    for _ in range(20):
        assert collected(await one_session())
    assert descriptors() == before


class ToolOwner:
    def __init__(self):
        self.registry = m.NativeToolRegistry()

    async def tool(self, **kwargs):
        return {"registry": type(self.registry).__name__, **kwargs}


class HookOwner:
    def __init__(self):
        self.dispatcher = m.NativeHookDispatcher()

    async def hook(self, context):
        return {**context, "seen_by": type(self.dispatcher).__name__}


class ControlOwner:
    def __init__(self):
        self.protocol = m.NativeControlProtocol()

    def callback(self, *args):
        return self.protocol


async def use_tool(owner):
    await within(owner.registry.register(m.ToolDefinition("t", "a tool", "{}"), owner.tool))
    assert await within(owner.registry.invoke("t", '{"a": 1}')) == '{"registry": "NativeToolRegistry", "a": 1}'


async def use_hook(owner):
    await within(owner.dispatcher.register(m.HookType.PreToolUse, owner.hook))
    assert await within(owner.dispatcher.dispatch(m.HookType.PreToolUse, '{"a": 1}')) == (
        '{"a": 1, "seen_by": "NativeHookDispatcher"}')


async def use_control(owner):
    owner.protocol.set_permission_callback(owner.callback)
    owner.protocol.set_hook_callback(owner.callback)
    owner.protocol.set_mcp_callback(owner.callback)


@pytest.mark.asyncio
@pytest.mark.parametrize("make, use", [(ToolOwner, use_tool), (HookOwner, use_hook), (ControlOwner, use_control)],
                         ids=["tool", "hook", "control"])
async def test_a_callable_referring_back_to_its_registry_is_collected_with_it(make, use):
    for _ in range(20):
        owner = make()
        await use(owner)
        ref = weakref.ref(owner)
        del owner
        assert collected(ref)


@pytest.mark.asyncio
async def test_a_collection_during_a_dispatch_takes_no_hook_that_it_will_call():
    # The second hook is a method of the dispatcher's owner, dropped while the first hook holds the dispatch up: the
    # dispatch alone keeps it then, and still calls it whole. The owner goes once the dispatch is over.
    started, release = asyncio.Event(), asyncio.Event()

    async def first(context):
        started.set()
        await release.wait()

    owner = HookOwner()
    await within(owner.dispatcher.register(m.HookType.PreToolUse, first, 0))
    await within(owner.dispatcher.register(m.HookType.PreToolUse, owner.hook, 1))
    dispatch = owner.dispatcher.dispatch(m.HookType.PreToolUse, '{"a": 1}')
    ref = weakref.ref(owner)
    del owner
    await within(started.wait())
    assert not collected(ref)
    release.set()
    assert await within(dispatch) == '{"a": 1, "seen_by": "NativeHookDispatcher"}'
    assert collected(ref)


@pytest.mark.asyncio
async def test_a_collection_while_a_call_holds_a_tool_takes_nothing_from_it():
    owner = ToolOwner()
    await within(owner.registry.register(m.ToolDefinition("t", "a tool", "{}"), owner.tool))
    call = owner.registry.invoke("t", '{"a": 2}')  # the call alone keeps the tool once its owner is dropped
    ref = weakref.ref(owner)
    del owner
    assert not collected(ref)
    assert await within(call) == '{"registry": "NativeToolRegistry", "a": 2}'
    assert collected(ref)


class BlindOwner(ClientOwner):
    """The same, with a callback that reads nothing of its owner: asked on what is left of a collected owner, it
    would allow."""

    calls = []

    def decide(self, tool_name, tool_input, context):
        BlindOwner.calls.append(tool_name)
        return m.PermissionResponse("allow")


class Decider:
    calls = []

    def __call__(self, tool_name, tool_input, context):
        Decider.calls.append(tool_name)
        return m.PermissionResponse("allow")


@pytest.mark.asyncio
@pytest.mark.parametrize("way", ["collected", "deallocated"])
async def test_a_client_gone_while_connected_never_asks_its_callback_again_and_keeps_nothing_of_it(tmp_path, way):
    # The permission is asked after the client has gone, whichever way it went: the connection refuses it without
    # calling what the client was given, and holds nothing of it.
    agent = Agent(tmp_path, turns=[[{"sleep": 0.5}, PERMISSION, chunk("read")]])
    if way == "collected":  # a cycle: the client's callback is a method of the owner that keeps the client
        owner = BlindOwner(agent)
        client, kind, calls = owner.client, BlindOwner, BlindOwner.calls
    else:  # no cycle: the client goes with its last reference
        owner = Decider()
        client, kind, calls = agent.client(), Decider, Decider.calls
        client.set_permission_callback(owner)
    calls.clear()
    await within(client.connect())
    await within(client.send_prompt("read it", "s"))
    ref = weakref.ref(owner)
    del owner, client
    assert collected(ref)
    assert await eventually(lambda: any("result" in msg for msg in agent.messages()))
    assert calls == []
    assert [msg["result"] for msg in agent.messages() if "result" in msg] == [
        {"outcome": {"outcome": "selected", "optionId": "no"}}]
    gc.collect()
    assert not [o for o in gc.get_objects() if type(o) is kind]
    os.kill(agent.pid(), signal.SIGKILL)


@pytest.mark.asyncio
async def test_an_owner_dropped_while_connected_is_collected_and_its_connection_refuses_from_then_on(tmp_path):
    # Collected while its agent runs on, as a client dropped while connected leaves it; the connection has nobody
    # left to ask and refuses the agent's later request. The agent's descriptors go with the agent.
    (tmp_path / "warm").mkdir()
    warm = ClientOwner(Agent(tmp_path / "warm"))  # the run time's own descriptors are made on first use
    await within(warm.client.connect())
    await within(warm.client.disconnect())
    gc.collect()
    before = descriptors()
    agent = Agent(tmp_path, turns=[[{"sleep": 0.3}, PERMISSION, chunk("read")]])
    owner = ClientOwner(agent)
    await within(owner.client.connect())
    await within(owner.client.send_prompt("read it", "s"))
    asked, ref = owner.asked, weakref.ref(owner)
    del owner
    assert collected(ref)
    assert await eventually(lambda: any("result" in msg for msg in agent.messages()))
    assert asked == []
    assert [msg["result"] for msg in agent.messages() if "result" in msg] == [
        {"outcome": {"outcome": "selected", "optionId": "no"}}]
    pid = agent.pid()
    assert not process_gone(pid)
    os.kill(pid, signal.SIGKILL)
    assert await eventually(lambda: process_gone(pid) and descriptors() == before)
