/*
 * Binds the command records to their JSON keys through the record table and gives the single-form
 * input union a codec of its own. Reading tries the untagged forms in turn; writing visits
 * whichever form is held and emits it with no wrapper. The records' serialize members append
 * compact text through the same codecs that the generic writers use.
 */
#include "acp/commands.hpp"

#include "acp/record_table.hpp"

namespace acp {

ACP_DEFINE_RECORD(UnstructuredCommandInput, "UnstructuredCommandInput",
                  required<&UnstructuredCommandInput::hint>("hint"), meta<&UnstructuredCommandInput::meta>())

ACP_DEFINE_RECORD(AvailableCommand, "AvailableCommand", required<&AvailableCommand::name>("name"),
                  required<&AvailableCommand::description>("description"),
                  optional<&AvailableCommand::input>("input", WhenAbsent::Null), meta<&AvailableCommand::meta>())

ACP_DEFINE_RECORD(AvailableCommandsUpdate, "AvailableCommandsUpdate",
                  required<&AvailableCommandsUpdate::available_commands>("availableCommands"),
                  meta<&AvailableCommandsUpdate::meta>())

bool Codec<AvailableCommandInput>::read(Node n, AvailableCommandInput& out, Ctx& c) {
    // With a single alternative, the input must read as an UnstructuredCommandInput object.
    return read_untagged("AvailableCommandInput", n, out.value, c);
}

json::Value Codec<AvailableCommandInput>::write_value(const AvailableCommandInput& v) {
    // No wrapper or tag is added: the held form's own value is the whole value, which matches the
    // untagged wire shape.
    return std::visit([](const auto& form) { return to_value(form); }, v.value);
}

void Codec<AvailableCommandInput>::write_text(const AvailableCommandInput& v, std::string& out) {
    // std::decay_t strips the const reference from the visited form, so the matching Codec
    // specialization is named.
    std::visit([&](const auto& form) { Codec<std::decay_t<decltype(form)>>::write_text(form, out); }, v.value);
}

void UnstructuredCommandInput::serialize(std::string& out) const {
    Codec<UnstructuredCommandInput>::write_text(*this, out);
}

void AvailableCommand::serialize(std::string& out) const { Codec<AvailableCommand>::write_text(*this, out); }

}  // namespace acp
