// `_velotra_client_testing`: the client's handlers of the agent connection inside a running connection
// over an in-memory transport, reachable from pytest before NativeClient drives them itself. Like the
// bridge's test module it lives in the test-only extension's shared object under an entry point of its own.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "py/async_call.hpp"
#include "py/declare.hpp"
#include "py/gil.hpp"
#include "rt/channel.hpp"
#include "sdk/client/handlers.hpp"
#include "sdk/client/updates/update_python.hpp"
#include "tavo/connection.hpp"

namespace {

using py::Object;
using py::Result;

// A request nobody claims, sent after the agent's lines: once its answer is written, every answer to the
// lines before it is written too, and the agent's output may end.
constexpr std::string_view sentinel = R"({"jsonrpc":"2.0","method":"sentinel/end","id":"sentinel"})";
constexpr std::string_view sentinel_answer = R"("id":"sentinel")";

// The agent's output: the given text, then its end once the sentinel's answer is out.
class ScriptReader final : public tavo::jsonrpc::ByteReader {
public:
    ScriptReader(std::string text, rt::Receiver<bool> answered)
        : text_(std::move(text)), answered_(std::move(answered)) {}

    rt::Task<tavo::jsonrpc::IoResult> read_some(std::span<char> buffer) override {
        if (offset_ == text_.size()) {
            (void)co_await answered_.recv();
            co_return 0;
        }
        const std::size_t n = std::min(buffer.size(), text_.size() - offset_);
        std::copy_n(text_.data() + offset_, n, buffer.data());
        offset_ += n;
        co_return n;
    }

private:
    std::string text_;
    rt::Receiver<bool> answered_;
    std::size_t offset_ = 0;
};

// The agent's input: collects the lines written, and says when the sentinel's answer came.
class CollectingWriter final : public tavo::jsonrpc::ByteWriter {
public:
    CollectingWriter(std::shared_ptr<std::string> written, rt::Sender<bool> answered)
        : written_(std::move(written)), answered_(std::move(answered)) {}

    rt::Task<tavo::jsonrpc::IoResult> write_some(std::span<const char> bytes) override {
        written_->append(bytes.data(), bytes.size());
        if (answered_ && written_->find(sentinel_answer) != std::string::npos) answered_.reset();
        co_return bytes.size();
    }

private:
    std::shared_ptr<std::string> written_;
    std::optional<rt::Sender<bool>> answered_;
};

struct Exchanged {
    std::string written;
    std::string ended;  // the connection's error, or ""
    std::vector<sdk::UpdateItem> updates;

    // (lines the client wrote, the connection's error or None, the SessionUpdate values of the items).
    Result<Object> into_python() && {
        std::vector<std::string> lines_written;
        std::size_t start = 0;
        for (std::size_t end; (end = written.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = written.substr(start, end - start);
            if (line.find(sentinel_answer) == std::string::npos) lines_written.push_back(std::move(line));
        }
        auto lines = py::Convert<std::vector<std::string>>::to(lines_written);
        if (!lines) return lines;
        auto error = ended.empty() ? py::Object::borrow(Py_None) : py::str(ended);
        if (!error) return error;
        auto values = py::new_list(static_cast<Py_ssize_t>(updates.size()));
        if (!values) return values;
        for (std::size_t i = 0; i < updates.size(); ++i) {
            auto value = sdk::session_update_object(std::move(updates[i]));
            if (!value) return value;
            py::list_set(values->get(), static_cast<Py_ssize_t>(i), std::move(*value));
        }
        auto tuple = Object::steal(PyTuple_Pack(3, lines->get(), error->get(), values->get()));
        if (!tuple) return py::fetch_error();
        return tuple;
    }
};

// Runs one connection with the client's handlers, during a turn read from the stream (as a `send_prompt`'s is): the
// agent writes `lines`, the permission callback slot holds `callback` (left out: an empty slot; None is stored like
// any object). Completes with (lines the client wrote, the connection's error or None, the SessionUpdate values of
// the queued items).
Result<Object> exchange(std::vector<std::string> lines, Object callback) {
    auto slot = std::make_shared<sdk::PermissionSlot>();
    if (callback) slot->callback = py::Ref(std::move(callback));
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    text += std::string(sentinel) + "\n";
    auto op = [slot = std::move(slot),
               text = std::move(text)](const py::LoopContext& cx) -> rt::Task<py::Outcome<Exchanged>> {
        auto [tx, rx] = rt::channel<sdk::StreamEntry>(sdk::kUpdateChannelCapacity);
        std::optional<py::LoopContext> loop;
        if (!py::with_gil([&] { loop.emplace(cx.clone()); })) co_return py::Outcome<Exchanged>(Exchanged{});
        auto router = std::make_shared<sdk::TurnRouter>(std::move(tx));
        // A turn whose request went out before the first line: every line is the turn's.
        auto written = std::make_shared<tavo::jsonrpc::WrittenAt>();
        written->stamp(0);
        router->begin(sdk::StreamReader{std::make_shared<const sdk::StreamTurn>()}, std::move(written));
        tavo::jsonrpc::ConnectionBuilder builder;
        sdk::add_client_handlers(builder, sdk::ClientHandlers{std::move(router), slot, std::move(*loop),
                                                              std::make_shared<sdk::PendingPermissions>(),
                                                              std::make_shared<sdk::DecidingRequests>()});
        auto [answered_tx, answered_rx] = rt::channel<bool>(1);
        auto lines_written = std::make_shared<std::string>();
        tavo::jsonrpc::LineTransport transport(
            std::make_unique<ScriptReader>(text, std::move(answered_rx)),
            std::make_unique<CollectingWriter>(lines_written, std::move(answered_tx)));
        Exchanged out;
        auto connection = tavo::jsonrpc::Connection::make(std::move(builder), std::move(transport));
        if (!connection) {
            out.ended = connection.error().display();
            co_return out;
        }
        auto status = co_await std::move(*connection).run();
        if (!status) out.ended = status.error().display();
        out.written = *lines_written;
        while (auto update = rx.try_recv()) out.updates.push_back(std::move(*update).take());
        co_return out;
    };
    return py::run_async(std::move(op));
}

constexpr auto exchange_ = py::function<exchange>("exchange(lines, callback=None)");

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_velotra_client_testing",
    "Test-only: the client's connection handlers over an in-memory transport.",
    -1,
    py::function_table<exchange_>(),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__velotra_client_testing() {
    return py::entry([]() -> Result<Object> {
        auto m = Object::steal(PyModule_Create(&module_def));
        if (!m) return py::fetch_error();
        return m;
    });
}
