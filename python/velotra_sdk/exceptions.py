"""Exceptions raised by the native module's operations.

The extension looks these classes up by name whenever a native operation fails; each is
called with one argument, the error's printed form.
"""


class VelotraError(Exception):
    """Base class of every error raised by the SDK."""


class ConnectionError(VelotraError):
    """The agent could not be reached, or the client is not connected."""


class SessionError(VelotraError):
    """A session operation failed."""


class TransportError(VelotraError):
    """The agent's standard streams failed."""


class ProtocolError(VelotraError):
    """The agent answered a request with an error."""


class ToolError(VelotraError):
    """A registered tool failed."""


class HookError(VelotraError):
    """A lifecycle hook failed."""


class ProxyError(VelotraError):
    """A proxy configuration operation failed."""


class TimeoutError(VelotraError):
    """An operation did not finish in time."""


class PermissionError(VelotraError):
    """A permission was denied."""


class CancelledError(VelotraError):
    """An operation was cancelled."""
