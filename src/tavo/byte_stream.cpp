/*
 * Adapts a run-time descriptor stream to ByteReader and ByteWriter. Each adapter owns its stream
 * and closes it on destruction, and each I/O failure becomes its error's message text.
 */
#include "tavo/byte_stream.hpp"

namespace tavo::jsonrpc {
namespace {

class FdReader final : public ByteReader {
public:
    explicit FdReader(rt::FdStream stream) : stream_(std::move(stream)) {}
    // Dropping the reader closes its descriptor.
    ~FdReader() override { stream_.close(); }

    rt::Task<IoResult> read_some(std::span<char> buffer) override {
        auto n = co_await stream_.read_some(std::as_writable_bytes(buffer));
        if (!n) co_return std::unexpected(n.error().message());
        co_return *n;
    }
    // Forwarded as the stream reports it.
    std::size_t available() const noexcept override { return stream_.available(); }

private:
    rt::FdStream stream_;
};

class FdWriter final : public ByteWriter {
public:
    explicit FdWriter(rt::FdStream stream) : stream_(std::move(stream)) {}
    ~FdWriter() override { stream_.close(); }

    rt::Task<IoResult> write_some(std::span<const char> bytes) override {
        // write_all writes the whole span or fails, so success reports the full size. A 120-byte
        // batch returns 120, never a part of it.
        auto done = co_await stream_.write_all(std::as_bytes(bytes));
        if (!done) co_return std::unexpected(done.error().message());
        co_return bytes.size();
    }

private:
    rt::FdStream stream_;
};

}  // namespace

std::unique_ptr<ByteReader> fd_reader(rt::FdStream stream) { return std::make_unique<FdReader>(std::move(stream)); }
std::unique_ptr<ByteWriter> fd_writer(rt::FdStream stream) { return std::make_unique<FdWriter>(std::move(stream)); }

}  // namespace tavo::jsonrpc
