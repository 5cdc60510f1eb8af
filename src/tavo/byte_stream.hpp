#pragma once
// The byte streams a line transport runs over: the agent's output (reader) and input (writer), or any other
// pair, such as the in-memory streams of the tests.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "rt/fd_stream.hpp"
#include "rt/task.hpp"

namespace tavo::jsonrpc {

// Failures carry the I/O error's printed text.
using IoResult = std::expected<std::size_t, std::string>;

class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Reads at least one byte, waiting for input; 0 means the end of the stream.
    virtual rt::Task<IoResult> read_some(std::span<char> buffer) = 0;
    // Bytes the peer has written that wait to be read, as far as the stream can tell (0 when it cannot). Thread-safe.
    virtual std::size_t available() const noexcept { return 0; }
};

class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    // Writes some of `bytes` and returns how many; 0 is reported as a failure ("write zero") by the caller.
    virtual rt::Task<IoResult> write_some(std::span<const char> bytes) = 0;
};

// Over a descriptor of the run time (a pipe end of the agent process, for example). The writer hands each
// batch of whole lines to the stream in one write, so a batch reaches the peer whole or not at all, also when
// the connection is cancelled or closed in the middle of it (see rt/fd_stream.hpp).
std::unique_ptr<ByteReader> fd_reader(rt::FdStream stream);
std::unique_ptr<ByteWriter> fd_writer(rt::FdStream stream);

}  // namespace tavo::jsonrpc
