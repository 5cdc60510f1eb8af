/*
 * Exposes StreamEvent to Python as an immutable value class. make takes the three strings as
 * given, repr names the identifier and session, the getters are read-only, and def joins these
 * into one class definition.
 */
#include "sdk/values/stream_event.hpp"

#include "py/declare.hpp"
#include "sdk/values/quoted.hpp"

namespace sdk {
namespace {

py::Result<StreamEvent> make(std::string uuid, std::string session_id, std::string event) {
    return StreamEvent{std::move(uuid), std::move(session_id), std::move(event)};
}

constexpr auto new_ = py::constructor<make>("StreamEvent(uuid, session_id, event)",
                                            "A streaming event received from the agent during a query.");

// The event payload is left out of the text, whatever its size.
std::string repr(const StreamEvent& e) {
    return "StreamEvent(uuid=" + quoted(e.uuid) + ", session=" + quoted(e.session_id) + ")";
}

// The empty entry ends the table, as the Python C API expects of a getset array.
const PyGetSetDef getset[] = {
    py::readonly<&StreamEvent::uuid>("uuid", "Unique identifier for this event."),
    py::readonly<&StreamEvent::session_id>("session_id", "Session in which the event occurred."),
    py::readonly<&StreamEvent::event>("event", "JSON-serialized event payload."),
    {},
};

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::StreamEvent>::def() {
    // Built on the first call only; every later call returns this same definition.
    static const ClassDef d = value_class<sdk::new_, sdk::repr>(sdk::getset);
    return d;
}
