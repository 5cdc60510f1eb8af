"""An ACP agent written on the public ACP Python SDK (`agent-client-protocol`), for interop tests: a peer that
nobody on this project wrote, so that the client is held to what real agents expect rather than to our own
reading of the protocol.

    python sdk_agent.py TRANSCRIPT

Every line the agent receives is appended to TRANSCRIPT as it arrives. What a prompt does depends on its text:
    "hello"       streams "Hello, " and "world" and ends the turn
    "tool"        asks permission to write a file (options allow_once and reject_once) and says which option it
                  was given, or that the request was cancelled
    "slow tool"   the same, but the turn ends as cancelled once the client cancels it
    "flood N"     streams N chunks, "0 " to "N-1 ", and ends the turn
Sessions are "s1", "s2", ...; a fork of "sN" is "sN-fork". Loading the session "replay-N" replays N chunks, "0 " to
"N-1 ", before the answer, as agents replay a conversation they load.
"""

import asyncio
import sys

from acp import (
    PROTOCOL_VERSION,
    InitializeResponse,
    NewSessionResponse,
    PromptResponse,
    run_agent,
    start_tool_call,
    text_block,
    update_agent_message_text,
)
from acp.schema import (
    AgentCapabilities,
    AllowedOutcome,
    ForkSessionResponse,
    Implementation,
    ListSessionsResponse,
    LoadSessionResponse,
    PermissionOption,
    ResumeSessionResponse,
    SessionConfigOptionSelect,
    SessionConfigSelectOption,
    SessionInfo,
    SetSessionConfigOptionResponse,
    ToolCallUpdate,
)


class Agent:
    def __init__(self):
        self.conn = None
        self.sessions = 0
        self.cancelled = {}  # session -> asyncio.Event

    def on_connect(self, conn):
        self.conn = conn

    async def initialize(self, protocol_version, client_capabilities=None, client_info=None, **kwargs):
        return InitializeResponse(protocol_version=PROTOCOL_VERSION,
                                  agent_capabilities=AgentCapabilities(load_session=True),
                                  agent_info=Implementation(name="sdk-agent", version="1.0"))

    async def new_session(self, cwd, mcp_servers=None, **kwargs):
        self.sessions += 1
        return NewSessionResponse(session_id=f"s{self.sessions}")

    async def load_session(self, cwd, session_id, mcp_servers=None, **kwargs):
        if session_id.startswith("replay-"):
            for i in range(int(session_id.split("-")[1])):
                await self.conn.session_update(session_id, update_agent_message_text(f"{i} "))
        return LoadSessionResponse()

    async def fork_session(self, cwd, session_id, **kwargs):
        return ForkSessionResponse(session_id=f"{session_id}-fork")

    async def resume_session(self, cwd, session_id, **kwargs):
        return ResumeSessionResponse()

    async def list_sessions(self, cwd=None, cursor=None, **kwargs):
        return ListSessionsResponse(sessions=[SessionInfo(session_id="s1", cwd=cwd or "/")])

    async def set_config_option(self, config_id, session_id, value, **kwargs):
        option = SessionConfigOptionSelect(
            id=config_id, name=config_id.title(), type="select", current_value=value,
            options=[SessionConfigSelectOption(value=value, name=f"{value} in {session_id}")])
        return SetSessionConfigOptionResponse(config_options=[option])

    async def cancel(self, session_id, **kwargs):
        self.cancelled.setdefault(session_id, asyncio.Event()).set()

    async def prompt(self, prompt, session_id, **kwargs):
        text = "".join(getattr(block, "text", "") for block in prompt)
        say = lambda words: self.conn.session_update(session_id, update_agent_message_text(words))  # noqa: E731
        if text == "hello":
            await say("Hello, ")
            await say("world")
            return PromptResponse(stop_reason="end_turn")
        if text.startswith("flood "):
            for i in range(int(text.split()[1])):
                await say(f"{i} ")
            return PromptResponse(stop_reason="end_turn")
        if text in ("tool", "slow tool"):
            self.cancelled[session_id] = asyncio.Event()
            await self.conn.session_update(session_id, start_tool_call("t1", "Write a.py", kind="edit",
                                                                       raw_input={"path": "a.py"}))
            answer = await self.conn.request_permission(
                session_id=session_id,
                tool_call=ToolCallUpdate(tool_call_id="t1", title="Write a.py", raw_input={"path": "a.py"}),
                options=[PermissionOption(option_id="yes", name="Allow", kind="allow_once"),
                         PermissionOption(option_id="no", name="Reject", kind="reject_once")])
            outcome = answer.outcome
            if isinstance(outcome, AllowedOutcome):
                await say(f"selected {outcome.option_id}")
            else:
                await say("permission cancelled")
            if text == "slow tool" or self.cancelled[session_id].is_set():
                return PromptResponse(stop_reason="cancelled")
            return PromptResponse(stop_reason="end_turn")
        await say(text)
        return PromptResponse(stop_reason="end_turn")


async def main(transcript_path):
    transcript = open(transcript_path, "ab", buffering=0)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 20)

    class Recording(asyncio.StreamReaderProtocol):
        def data_received(self, data):
            transcript.write(data)
            super().data_received(data)

    await loop.connect_read_pipe(lambda: Recording(reader), sys.stdin)
    transport, protocol = await loop.connect_write_pipe(asyncio.streams.FlowControlMixin, sys.stdout)
    writer = asyncio.StreamWriter(transport, protocol, None, loop)
    await run_agent(Agent(), writer, reader, use_unstable_protocol=True)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
