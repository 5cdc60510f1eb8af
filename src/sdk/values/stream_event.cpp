#include "sdk/values/stream_event.hpp"

#include "py/bind.hpp"
#include "sdk/values/quoted.hpp"

namespace sdk {
namespace {

constexpr auto new_sig = py::signature("StreamEvent.__new__", 3, "uuid", "session_id", "event");

py::Result<StreamEvent> make(std::string uuid, std::string session_id, std::string event) {
    return StreamEvent{std::move(uuid), std::move(session_id), std::move(event)};
}

std::string repr(const StreamEvent& e) {
    return "StreamEvent(uuid=" + quoted(e.uuid) + ", session=" + quoted(e.session_id) + ")";
}

const PyGetSetDef getset[] = {
    py::readonly<&StreamEvent::uuid>("uuid", "Unique identifier for this event."),
    py::readonly<&StreamEvent::session_id>("session_id", "Session in which the event occurred."),
    py::readonly<&StreamEvent::event>("event", "JSON-serialized event payload."),
    {},
};

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::StreamEvent>::def() {
    static const ClassDef d = value_class<sdk::StreamEvent, sdk::make, sdk::new_sig, sdk::repr>(
        "StreamEvent",
        "StreamEvent(uuid, session_id, event)\n--\n\nA streaming event received from the agent during a query.",
        sdk::getset);
    return d;
}
