"""Cost of the value classes as Python sees them: construction (argument matching and conversion),
field reads (a new object per read) and printed forms (the quoted form with its Unicode lookups).

Prints operations per second for each."""

import time

import velotra_sdk._velotra_sdk as m


def rate(label, fn, n=200_000):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    elapsed = time.perf_counter() - start
    print(f"{label:<52} {n / elapsed:>12,.0f} ops/s")


def main():
    kind = m.UpdateKind.TextDelta
    rate("SessionUpdate(kind, text=...) by keyword", lambda: m.SessionUpdate(kind, text="hello", tool_name="t"))
    rate("SessionUpdate(kind, 17 strings) by position", lambda: m.SessionUpdate(kind, *(["x"] * 17)))
    rate("ClientConfig(command, cwd, env, timeout)",
         lambda: m.ClientConfig(["agent", "--flag"], "/tmp", {"A": "1", "B": "2"}, 10))
    u = m.SessionUpdate(kind, text="hello world " * 8)
    rate("SessionUpdate.text read", lambda: u.text)
    rate("SessionUpdate.kind read", lambda: u.kind)
    blocks = [m.ContentBlock(m.ContentType.Text, "chunk of text ") for _ in range(16)]
    msg = m.Message(m.MessageRole.Assistant, blocks)
    rate("Message.content read (16 blocks)", lambda: msg.content, n=50_000)
    rate("Message.text() (16 blocks)", msg.text)
    ascii_msg = m.Message(m.MessageRole.Assistant, [m.ContentBlock(m.ContentType.Text, "plain ascii " * 10)])
    rate("repr(Message), ASCII text", lambda: repr(ascii_msg))
    greek = m.Message(m.MessageRole.Assistant, [m.ContentBlock(m.ContentType.Text, "λόγος καὶ ἔργον " * 10)])
    rate("repr(Message), non-ASCII text with combining marks", lambda: repr(greek))
    caps = m.Capabilities(True, True, False, ["ask", "code", "architect"], ["m1", "m2"])
    rate("repr(Capabilities)", lambda: repr(caps))


if __name__ == "__main__":
    main()
