// The commands an agent offers (slash commands and the like), each with an optional input hint.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp/record.hpp"
#include "json/value.hpp"

namespace acp {

struct UnstructuredCommandInput {
    std::string hint;
    Meta meta;

    // {"hint":...} then "_meta" when present.
    void serialize(std::string& out) const;
};

// An untagged union with a single form so far: on the wire "input" is the
// UnstructuredCommandInput object itself.
struct AvailableCommandInput {
    std::variant<UnstructuredCommandInput> value;
};

struct AvailableCommand {
    std::string name;
    std::string description;
    std::optional<AvailableCommandInput> input;
    Meta meta;

    // {"name":...,"description":...,"input":...} then "_meta" when present; an absent input is
    // written as "input":null, never left out.
    void serialize(std::string& out) const;
};

struct AvailableCommandsUpdate {
    std::vector<AvailableCommand> available_commands;
    Meta meta;
};

ACP_RECORD(UnstructuredCommandInput);
ACP_RECORD(AvailableCommand);
ACP_RECORD(AvailableCommandsUpdate);

template <>
struct Codec<AvailableCommandInput> {
    static bool read(Node n, AvailableCommandInput& out, Ctx& c);
    static json::Value write_value(const AvailableCommandInput& v);
    static void write_text(const AvailableCommandInput& v, std::string& out);
};

}  // namespace acp
