// MCP server descriptions: the MCP servers that a new session is to use, as the caller gives
// them in JSON text. They only travel to the agent, so they are read from text and written as
// generic values.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/record.hpp"

namespace acp {

// One HTTP header of an HTTP or SSE server.
struct HttpHeader {
    std::string name;
    std::string value;
    Meta meta;
};

// One environment variable of a program server.
struct EnvVariable {
    std::string name;
    std::string value;
    Meta meta;
};

struct McpServerHttp {
    std::string name;
    std::string url;
    std::vector<HttpHeader> headers;
    Meta meta;
};

struct McpServerSse {
    std::string name;
    std::string url;
    std::vector<HttpHeader> headers;
    Meta meta;
};

// A program that the agent starts and talks to over its standard streams.
struct McpServerStdio {
    std::string name;
    std::string command;  // a file-system path
    std::vector<std::string> args;
    std::vector<EnvVariable> env;
    Meta meta;
};

// "type" only chooses between HTTP and SSE; whatever does not read as either is tried as a
// program, whose record ignores "type" like any other unknown key.
struct McpServer {
    std::variant<McpServerHttp, McpServerSse, McpServerStdio> value;
};

// The caller's list: exactly one JSON array of descriptions, whitespace around it allowed.
Result<std::vector<McpServer>> parse_mcp_servers(std::string_view text);

template <>
struct Codec<McpServer> {
    static bool read(Node n, McpServer& out, Ctx& c);
    static json::Value write_value(const McpServer& v);
    static void write_text(const McpServer& v, std::string& out);
};

ACP_RECORD(HttpHeader);
ACP_RECORD(EnvVariable);
ACP_RECORD(McpServerHttp);
ACP_RECORD(McpServerSse);
ACP_RECORD(McpServerStdio);

}  // namespace acp
