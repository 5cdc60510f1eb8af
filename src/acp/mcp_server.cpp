/*
 * Registers the read and write tables for the MCP server records, and gives McpServer its own
 * codec over the untagged choice. Reading first tries a private wrapper, tagged by "type", that
 * covers HTTP and SSE. If that fails, it tries the program record, and the errors of both attempts
 * are discarded. Writing emits the variant's own record, adding "type" for the URL kinds with the
 * tag taken from the wrapper's table.
 */
#include "acp/mcp_server.hpp"

#include "acp/record_table.hpp"

namespace acp {
namespace {

// The tagged half of the untagged choice.
struct McpServerOverUrl {
    std::variant<McpServerHttp, McpServerSse> value;
};

}  // namespace

ACP_TAGGED(McpServerOverUrl);

ACP_DEFINE_RECORD(HttpHeader, "HttpHeader", required<&HttpHeader::name>("name"), required<&HttpHeader::value>("value"),
                  meta<&HttpHeader::meta>());

ACP_DEFINE_RECORD(EnvVariable, "EnvVariable", required<&EnvVariable::name>("name"),
                  required<&EnvVariable::value>("value"), meta<&EnvVariable::meta>());

ACP_DEFINE_RECORD(McpServerHttp, "McpServerHttp", required<&McpServerHttp::name>("name"),
                  required<&McpServerHttp::url>("url"), required<&McpServerHttp::headers>("headers"),
                  meta<&McpServerHttp::meta>());

ACP_DEFINE_RECORD(McpServerSse, "McpServerSse", required<&McpServerSse::name>("name"),
                  required<&McpServerSse::url>("url"), required<&McpServerSse::headers>("headers"),
                  meta<&McpServerSse::meta>());

ACP_DEFINE_RECORD(McpServerStdio, "McpServerStdio", required<&McpServerStdio::name>("name"),
                  required<&McpServerStdio::command>("command"), required<&McpServerStdio::args>("args"),
                  required<&McpServerStdio::env>("env"), meta<&McpServerStdio::meta>());

// The writers below rely on this entry order, indexing variants with 0 for HTTP and 1 for SSE.
ACP_DEFINE_TAGGED(McpServerOverUrl, "McpServerOverUrl", "type", {"http", &Codec<McpServerHttp>::spec},
                  {"sse", &Codec<McpServerSse>::spec});

bool Codec<McpServer>::read(Node n, McpServer& out, Ctx& c) {
    // Each attempt gets its own context: their errors are never reported.
    Ctx attempt;
    attempt.buffered = true;
    McpServerOverUrl over_url;
    if (Codec<McpServerOverUrl>::read(n, over_url, attempt)) {
        std::visit([&](auto& server) { out.value = std::move(server); }, over_url.value);
        return true;
    }
    McpServerStdio stdio;
    // The same attempt context is reused for this second try after the URL read fails.
    if (Codec<McpServerStdio>::read(n, stdio, attempt)) {
        out.value = std::move(stdio);
        return true;
    }
    // Only the generic no-variant error reaches the caller's context; the detail from either
    // attempt is lost.
    return c.no_variant("McpServer");
}

// The URL kinds are written as their record with "type" added; a program never gets one.
json::Value Codec<McpServer>::write_value(const McpServer& v) {
    return std::visit(
        [](const auto& server) {
            json::Value out = to_value(server);
            if constexpr (!std::is_same_v<std::decay_t<decltype(server)>, McpServerStdio>) {
                // The bool converts to 0 for HTTP and 1 for SSE, the positions of their tags in
                // the wrapper's table.
                const std::size_t index = std::is_same_v<std::decay_t<decltype(server)>, McpServerSse>;
                // A generic object keeps its keys in ascending order, so "type" sorts among the
                // record's keys here, instead of coming first as in write_text.
                out.as_object().insert_or_assign("type",
                                                 json::Value(Codec<McpServerOverUrl>::spec().variants[index].tag));
            }
            return out;
        },
        v.value);
}

void Codec<McpServer>::write_text(const McpServer& v, std::string& out) {
    std::visit(
        [&](const auto& server) {
            using Server = std::decay_t<decltype(server)>;
            if constexpr (std::is_same_v<Server, McpServerStdio>) {
                Codec<Server>::write_text(server, out);
            } else {
                const std::size_t index = std::is_same_v<Server, McpServerSse>;
                out += "{\"type\":";
                write_text_string(out, Codec<McpServerOverUrl>::spec().variants[index].tag);
                // first is false because "type" is already written, so the members follow after a
                // separator.
                bool first = false;
                Codec<Server>::write_members_text(server, out, first);
                out.push_back('}');
            }
        },
        v.value);
}

Result<std::vector<McpServer>> parse_mcp_servers(std::string_view text) {
    return from_text<std::vector<McpServer>>(text);
}

}  // namespace acp
