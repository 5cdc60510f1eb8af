#!/usr/bin/env python3
"""The demo: drives an ACP agent through velotra_sdk's NativeClient and prints what happens.

    python3 examples/demo_client.py [AGENT COMMAND ...]

Without a command it starts the bundled demo agent (examples/demo_agent.py). It connects, answers the agent's
permission requests through a callback (allowing them), streams one turn with `send_prompt` + `recv_update`,
printing each update as it arrives, runs a second turn with `prompt`, and disconnects.
"""

import asyncio
import json
import sys
from pathlib import Path

from velotra_sdk import _velotra_sdk as sdk

Kind = sdk.UpdateKind
FIRST_PROMPT = "Please write a hello.py that greets the user."
SECOND_PROMPT = "Does hello.py need anything else?"


class PermissionResult:
    """What the permission callback returns: a `reason` of None allows, any other refuses."""

    def __init__(self, reason=None):
        self.reason = reason
        self.decision = "allow" if reason is None else "deny"


class TurnPrinter:
    """Prints the updates of one turn as a person wants to read them: text inline as it arrives, everything
    else on lines of its own."""

    def __init__(self):
        self.inline = None  # "text" or "thought" while a streamed paragraph is open

    def stream(self, kind, text):
        if self.inline != kind:
            self.end_line()
            print("[thinking] " if kind == "thought" else "[answer] ", end="")
            self.inline = kind
        print(text, end="", flush=True)

    def line(self, text):
        self.end_line()
        print(text, flush=True)

    def end_line(self):
        if self.inline is not None:
            print()
            self.inline = None

    def show(self, u):
        if u.kind == Kind.TextDelta:
            self.stream("text", u.text)
        elif u.kind == Kind.ThoughtDelta:
            self.stream("thought", u.text)
        elif u.kind == Kind.ToolUseStart:
            self.line(f"[tool] {u.tool_name} ({u.tool_kind}, {u.tool_status}) input: {u.tool_input or '-'}")
        elif u.kind == Kind.ToolUseUpdate:
            line = f"[tool] {u.tool_use_id}: {u.tool_status or 'update'}"
            for item in json.loads(u.tool_content or "[]"):
                line += "\n         " + describe_content(item)
            self.line(line)
        elif u.kind == Kind.ToolUseEnd:
            self.line(f"[tool] {u.tool_use_id} finished")
        elif u.kind == Kind.Plan:
            entries = json.loads(u.plan_json)
            self.line("[plan]" + "".join(f"\n  - [{e['status']}] {e['content']} ({e['priority']})" for e in entries))
        elif u.kind == Kind.ModeChange:
            self.line(f"[mode] now {u.mode_id}")
        elif u.kind == Kind.Usage:
            usage = json.loads(u.usage_json)
            cost = usage["cost"]
            money = f", cost {cost['amount']} {cost['currency']}" if cost else ""
            self.line(f"[usage] {usage['used']} of {usage['size']} tokens{money}")
        elif u.kind == Kind.SessionInfo:
            self.line(f"[session] {u.session_info_json}")
        elif u.kind == Kind.CommandsUpdate:
            names = ", ".join("/" + c["name"] for c in json.loads(u.commands_json))
            self.line(f"[commands] {names or 'none'}")
        elif u.kind == Kind.ConfigUpdate:
            self.line(f"[config] {u.config_json}")
        elif u.kind == Kind.RateLimit:
            self.line(f"[notice] {u.rate_limit_json}")
        elif u.kind == Kind.Done:
            self.line(f"[turn ended: {u.stop_reason}]")


printer = TurnPrinter()


async def ask_permission(tool_name, tool_input, context):
    printer.line(f"[permission] the agent asks to run {tool_name!r} with {tool_input}")
    printer.line("[permission] answer: allow")
    return PermissionResult()


def describe_content(item):
    if item.get("type") == "diff":
        return f"diff of {item['path']}: " + json.dumps(item["newText"])
    if item.get("type") == "content":
        block = item["content"]
        return block.get("text", f"({block.get('type')} block)")
    return json.dumps(item)


async def main(command):
    client = sdk.NativeClient(sdk.ClientConfig(command))
    client.set_permission_callback(ask_permission)
    await client.connect()
    info = json.loads(await client.agent_info() or "{}")
    name = info.get("title") or info.get("name") or "the agent"
    print(f"connected to {name} {info.get('version', '')}".rstrip())
    try:
        print(f"\n> {FIRST_PROMPT}")
        await client.send_prompt(FIRST_PROMPT)
        while True:
            update = await client.recv_update()
            if update is None:
                printer.line("[turn ended]")
                break
            printer.show(update)
            if update.kind == Kind.Done:
                break

        print(f"\n> {SECOND_PROMPT}")
        for message in await client.prompt(SECOND_PROMPT):
            print(f"[answer] {message.text()}")
            print(f"[turn ended: {message.stop_reason}]")
    finally:
        await client.disconnect()
        print("\ndisconnected")


if __name__ == "__main__":
    agent = sys.argv[1:] or [sys.executable, str(Path(__file__).with_name("demo_agent.py"))]
    asyncio.run(main(agent))
