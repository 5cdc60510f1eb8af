#include "sdk/registries/tools.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "py/async_await.hpp"
#include "py/async_call.hpp"
#include "py/async_json.hpp"
#include "py/declare.hpp"
#include "rt/task.hpp"
#include "sdk/errors/outcome.hpp"
#include "sdk/values/tool_definition.hpp"

namespace sdk {
namespace {

// SipHash-1-3 under a key drawn for each registry, so that tool names chosen by a caller cannot be
// made to collide, and the map's iteration order says nothing about the names.
class KeyedHash {
public:
    using is_transparent = void;

    static KeyedHash random() {
        std::random_device os;  // the OS entropy source
        auto word = [&] { return (std::uint64_t{os()} << 32) | os(); };
        return KeyedHash(word(), word());
    }

    std::size_t operator()(std::string_view s) const noexcept {
        std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0_, v1 = 0x646f72616e646f6dULL ^ k1_;
        std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0_, v3 = 0x7465646279746573ULL ^ k1_;
        auto round = [&] {
            v0 += v1;
            v1 = std::rotl(v1, 13);
            v1 ^= v0;
            v0 = std::rotl(v0, 32);
            v2 += v3;
            v3 = std::rotl(v3, 16);
            v3 ^= v2;
            v0 += v3;
            v3 = std::rotl(v3, 21);
            v3 ^= v0;
            v2 += v1;
            v1 = std::rotl(v1, 17);
            v1 ^= v2;
            v2 = std::rotl(v2, 32);
        };
        auto absorb = [&](std::uint64_t m) {
            v3 ^= m;
            round();
            v0 ^= m;
        };
        std::size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) {
            std::uint64_t m = 0;
            for (int b = 7; b >= 0; --b) m = (m << 8) | static_cast<unsigned char>(s[i + static_cast<std::size_t>(b)]);
            absorb(m);
        }
        std::uint64_t last = std::uint64_t{s.size() & 0xff} << 56;
        for (std::size_t b = 0; i + b < s.size(); ++b)
            last |= std::uint64_t{static_cast<unsigned char>(s[i + b])} << (8 * b);
        absorb(last);
        v2 ^= 0xff;
        round();
        round();
        round();
        return static_cast<std::size_t>(v0 ^ v1 ^ v2 ^ v3);
    }

private:
    KeyedHash(std::uint64_t k0, std::uint64_t k1) noexcept : k0_(k0), k1_(k1) {}
    std::uint64_t k0_, k1_;
};

// A tool's callable, by the tool's name. Not checked until the tool is invoked. Shared, so that a call can hold
// it without the registry's lock or the interpreter's.
using ToolCallback = std::shared_ptr<const py::Ref>;
using ToolMap = std::unordered_map<std::string, ToolCallback, KeyedHash, std::equal_to<>>;

}  // namespace

struct ToolRegistryState {
    // Held for a look-up or a change of the map only: never across a wait, and never while taking the interpreter
    // lock. A callable that leaves the map is released after it.
    std::mutex mutex;
    ToolMap tools{0, KeyedHash::random()};
};

// With the interpreter lock held and the state's only holder, nothing else can reach the map: no lock is taken
// (a collection may start on a thread that holds it).
void NativeToolRegistry::visit_owned(py::Visit& visit) {
    if (!py::sole_holder(state)) return;
    for (const auto& [name, callback] : state->tools)
        if (py::sole_holder(callback)) visit(*callback);
}

void NativeToolRegistry::clear_owned() {
    if (!py::sole_holder(state)) return;
    ToolMap taken(0, state->tools.hash_function());
    taken.swap(state->tools);
    // The callables go here, the registry already empty: a finaliser may use it.
}

namespace {

// The tool's call, on an interpreter runner: parse the input, call the tool with its items as keyword
// arguments, and return what it returned; nothing when its caller has given up before the call (lock held).
std::optional<py::Result<py::Object>> call_tool(const py::LoopContext& cx, const py::GivenUp& given_up,
                                                PyObject* callback, const std::string& input) {
    auto text = py::str(input);
    if (!text) return py::fail(std::move(text.error()));
    auto parsed = py::json_loads(text->get());
    if (!parsed) return py::fail(std::move(parsed.error()));
    if (!PyDict_Check(parsed->get())) return py::fail(py::wrong_type(parsed->get(), "PyDict"));
    return cx.call_unless(given_up, callback, {}, parsed->get());
}

// What the tool's awaitable gave, as text: a str as it is, anything else as json.dumps text (lock held).
py::Result<py::Object> tool_text(py::Object value) {
    if (PyUnicode_Check(value.get())) return value;
    return py::json_dumps(value.get());
}

py::Result<py::Object> register_tool(NativeToolRegistry& self, ToolDefinition definition, py::Object callback) {
    auto op = [state = self.state, key = std::move(definition.name),
               entry = std::make_shared<const py::Ref>(std::move(callback))](
                  const py::LoopContext&) mutable -> rt::Task<Outcome<Done>> {
        ToolCallback replaced;
        {
            std::lock_guard lock(state->mutex);
            auto [it, inserted] = state->tools.try_emplace(std::move(key), std::move(entry));
            if (!inserted) replaced = std::exchange(it->second, std::move(entry));
        }
        // `replaced` releases its callable here, after the lock: a __del__ may call back into the registry.
        co_return Done{};
    };
    return py::run_async(std::move(op));
}

py::Result<py::Object> unregister_tool(NativeToolRegistry& self, std::string name) {
    auto op = [state = self.state, name = std::move(name)](const py::LoopContext&) -> rt::Task<Outcome<Done>> {
        ToolCallback removed;
        {
            std::lock_guard lock(state->mutex);
            if (auto node = state->tools.extract(name)) removed = std::move(node.mapped());
        }
        co_return Done{};
    };
    return py::run_async(std::move(op));
}

py::Result<py::Object> list_tools(NativeToolRegistry& self) {
    auto op = [state = self.state](const py::LoopContext&) -> rt::Task<Outcome<std::vector<std::string>>> {
        std::vector<std::string> names;
        std::lock_guard lock(state->mutex);
        names.reserve(state->tools.size());
        for (const auto& [name, tool] : state->tools) names.push_back(name);
        co_return names;
    };
    return py::run_async(std::move(op));
}

rt::Task<Outcome<Done>> no_such_tool(std::string name) {
    co_return std::unexpected(SdkError::tool("tool not found: " + name));
}

py::Result<py::Object> invoke_tool(NativeToolRegistry& self, std::string name, std::string input_json) {
    ToolCallback callback;
    {
        std::lock_guard lock(self.state->mutex);
        if (auto it = self.state->tools.find(name); it != self.state->tools.end()) callback = it->second;
    }
    if (!callback) {
        auto missing = [name = std::move(name)](const py::LoopContext&) { return no_such_tool(name); };
        return py::run_async(std::move(missing));
    }
    // The tool is called on an interpreter runner, never on the caller's loop, and without the registry's lock:
    // it may use the registry, and a call that blocks holds up no other. Its awaitable runs on the caller's loop.
    auto call = [callback = std::move(callback), input = std::move(input_json)](const py::LoopContext& cx,
                                                                                const py::GivenUp& given_up) {
        return call_tool(cx, given_up, callback->get(), input);
    };
    return py::run_python_off_loop(std::move(call), tool_text);
}

py::Result<NativeToolRegistry> make() { return NativeToolRegistry{std::make_shared<ToolRegistryState>()}; }

constexpr auto new_ = py::constructor<make>(
    "NativeToolRegistry()",
    "Native-side tool registry exposed to Python.\n\nManages tool definitions and their Python callback handlers.");
constexpr auto register_ = py::method<register_tool>("register(definition, callback)",
                                                     "Register a tool with its definition and Python callback.");
constexpr auto unregister_ = py::method<unregister_tool>("unregister(name)", "Remove a registered tool by name.");
constexpr auto list_tools_ = py::method<list_tools>("list_tools()", "List all registered tool names.");
constexpr auto invoke_ = py::method<invoke_tool>("invoke(name, input_json)",
                                                 "Invoke a tool by name with the given JSON input string.\n\n"
                                                 "Parses `input_json` as a dict and calls the registered async Python\n"
                                                 "callback with keyword arguments. Returns the stringified result.");

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::NativeToolRegistry>::def() {
    static const ClassDef d =
        active_class<sdk::new_, sdk::register_, sdk::unregister_, sdk::list_tools_, sdk::invoke_>();
    return d;
}
