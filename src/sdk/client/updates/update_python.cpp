/*
 * Turns native update results into Python objects; each caller needs the interpreter lock.
 * `session_update_object` maps an item through `session_update_value` and gives `None` when that
 * yields nothing. `prompt_messages` makes a list sized to the turn's messages and fills each slot
 * in order.
 */
#include "sdk/client/updates/update_python.hpp"

#include "py/bind.hpp"
#include "py/convert.hpp"
#include "py/python.hpp"
#include "sdk/client/updates/session_update_value.hpp"
#include "sdk/values/message.hpp"
#include "sdk/values/session_update.hpp"

namespace sdk {

py::Result<py::Object> session_update_object(UpdateItem&& item) {
    std::optional<SessionUpdate> value = session_update_value(std::move(item));
    if (!value) return py::Object::borrow(Py_None);
    return py::wrap(std::move(*value));
}

py::Result<py::Object> prompt_messages(TurnText&& text, std::string session_id) {
    std::vector<Message> messages = std::move(text).into_messages(std::move(session_id));
    auto list = py::new_list(static_cast<Py_ssize_t>(messages.size()));
    if (!list) return list;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        auto message = py::wrap(std::move(messages[i]));
        // A message that cannot be wrapped ends the call with its failed result, and the list is
        // not returned.
        if (!message) return message;
        py::list_set(list->get(), static_cast<Py_ssize_t>(i), std::move(*message));
    }
    return list;
}

}  // namespace sdk
