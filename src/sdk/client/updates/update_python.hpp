#pragma once
// What Python receives of the update channel: one SessionUpdate per `recv_update`, one list of messages
// per `prompt`. Both are built with the interpreter lock held, from items moved in.
#include <string>

#include "py/error.hpp"
#include "py/object.hpp"
#include "sdk/client/updates/turn_text.hpp"
#include "sdk/client/updates/update.hpp"

namespace sdk {

// The SessionUpdate of one item; None for the end of a turn that carries no stop reason.
py::Result<py::Object> session_update_object(UpdateItem&& item);

// The list `prompt` returns: empty when the turn gave no text, else its one assistant Message.
py::Result<py::Object> prompt_messages(TurnText&& text, std::string session_id);

}  // namespace sdk
