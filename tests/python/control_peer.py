"""The agent's side of a control protocol under test, over pipes or one socket.

`Link` hands the protocol two descriptors that the test then leaves alone (the protocol owns and
closes them) and keeps the far ends for itself: it writes what the agent prints and reads what
the protocol writes to the agent.
"""

import asyncio
import json
import os
import socket
import struct
import threading

from waits import TIMEOUT


class Link:
    """The far ends of the agent's stdin (we read it) and stdout (we write it)."""

    def __init__(self, agent_stdin_read, agent_stdout_write, stdin_fd, stdout_fd):
        self._in = agent_stdin_read  # what the protocol writes arrives here
        self._out = agent_stdout_write  # what we write here the protocol reads
        self.stdin_fd = stdin_fd  # handed to the protocol
        self.stdout_fd = stdout_fd
        self._reader = None

    @classmethod
    def pipes(cls):
        in_r, in_w = os.pipe()
        out_r, out_w = os.pipe()
        return cls(in_r, out_w, in_w, out_r)

    @classmethod
    def lingering_socket(cls):
        """The agent's stdin a TCP connection whose close at the protocol's end lingers (SO_LINGER) until the
        agent has taken every byte; the agent's receive buffer is small, so that while it reads nothing, bytes
        wait at the protocol's end. Its stdout is a pipe."""
        with socket.socket() as listener:
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            ours = socket.socket()
            ours.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
            ours.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, TIMEOUT))
            ours.connect(listener.getsockname())
            theirs, _ = listener.accept()
        out_r, out_w = os.pipe()
        return cls(theirs.detach(), out_w, ours.detach(), out_r)

    @classmethod
    def socket(cls):
        """One socket end serves the protocol as both its stdin and its stdout."""
        ours, theirs = socket.socketpair()
        fd = theirs.detach()
        mine = ours.detach()
        return cls(mine, os.dup(mine), fd, fd)

    # --- the agent's output -------------------------------------------------------------------

    def write(self, data):
        if isinstance(data, str):
            data = data.encode()
        view = memoryview(data)
        while view:
            view = view[os.write(self._out, view):]

    def write_line(self, text):
        self.write(text + "\n")

    def answer(self, request_id, data=None, subtype="answer", **extra):
        line = {"type": "control", "request_id": request_id, "subtype": subtype, **extra}
        if data is not None:
            line["data"] = data
        self.write_line(json.dumps(line))

    def start_writing(self, chunks):
        """A thread that writes each of `chunks` (bytes, made as they are needed) in turn, as an agent that writes
        faster than it is read; it ends once all are written, or when the protocol has closed its end (BrokenPipe).
        It writes through a descriptor of its own, which it closes at its end: `close` may come first."""
        fd = os.dup(self._out)

        def run():
            try:
                for chunk in chunks:
                    view = memoryview(chunk)
                    while view:
                        view = view[os.write(fd, view):]
            except BrokenPipeError:
                pass
            finally:
                os.close(fd)

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread

    def close_output(self):
        if self._out is not None:
            os.close(self._out)
            self._out = None

    # --- the agent's input --------------------------------------------------------------------

    def close_input(self):
        """The agent goes away from its input: the protocol's writes fail with EPIPE (Python ignores SIGPIPE)."""
        if getattr(self, "_transport", None) is not None:
            self._transport.close()  # it holds the read end once the input has been read through it
            self._transport = None
        else:
            os.close(self._in)
            self._in = None

    async def _stream(self):
        if self._reader is None:
            loop = asyncio.get_running_loop()
            self._reader = asyncio.StreamReader(limit=1 << 24)
            # The file object takes over our read end; closing the transport closes it.
            pipe = os.fdopen(self._in, "rb", buffering=0)
            self._in = None
            self._transport, _ = await loop.connect_read_pipe(
                lambda: asyncio.StreamReaderProtocol(self._reader), pipe)
        return self._reader

    async def read_line(self, timeout=TIMEOUT):
        """The next line the protocol wrote, with its line feed; b"" at end of input."""
        reader = await self._stream()
        return await asyncio.wait_for(reader.readline(), timeout)

    async def read_request(self, timeout=TIMEOUT):
        return json.loads(await self.read_line(timeout))

    async def expect_eof(self, timeout=TIMEOUT):
        reader = await self._stream()
        return await asyncio.wait_for(reader.read(), timeout)

    # --- an agent that answers every request with its own data --------------------------------

    def start_echo(self):
        """A thread that answers each control request with its data; ends at end of input."""
        fd, self._in = self._in, None
        out = self._out

        def run():
            with os.fdopen(fd, "rb") as lines:
                for line in lines:
                    msg = json.loads(line)
                    reply = {"type": "control", "request_id": msg["request_id"],
                             "subtype": msg["subtype"], "data": msg["data"]}
                    os.write(out, (json.dumps(reply) + "\n").encode())

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread

    def close(self):
        if getattr(self, "_transport", None) is not None:
            self._transport.close()
            self._transport = None
        for name in ("_in", "_out"):
            fd = getattr(self, name)
            if fd is not None:
                os.close(fd)
                setattr(self, name, None)
