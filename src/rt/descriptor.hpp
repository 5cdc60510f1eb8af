#pragma once
// Owned file descriptors (platform layer).
//
// A `Descriptor` is a shared, reference-counted claim on one open descriptor; the descriptor is closed when
// the last copy goes. Claims are registered process-wide by number: claiming a number that is already
// claimed yields the same owner, so a descriptor used for both directions (or handed over twice) is closed
// exactly once and never after its number could have been reused.
//
// Fork: a forked child's copies of the claimed descriptors are closed at the fork, before the child runs anything
// else, since the child never uses them: what the parent then closes is closed for good, even while the child
// lives on (an agent sees the end of its input). The claims made before the fork stay the parent's: in the child
// they neither close their numbers, which the child may reuse, nor join claims that the child makes.

#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>

namespace rt {

class Descriptor {
public:
    Descriptor() = default;

    // Takes ownership of the caller's descriptor `raw` (not duplicated), marking it close-on-exec so that
    // child processes do not inherit it. Values outside 0..INT_MAX and descriptors that are not open fail
    // with EBADF; nothing is taken then. Its blocking mode is left alone: the descriptor's open file
    // description is shared by every duplicate, which other holders may rely on.
    static std::expected<Descriptor, std::error_code> claim(std::int64_t raw);

    // The descriptor number; -1 when empty.
    int native() const noexcept;
    explicit operator bool() const noexcept { return static_cast<bool>(owner_); }
    // Drops this claim (the descriptor closes if it was the last one).
    void reset() noexcept { owner_.reset(); }

    struct Owner;

private:
    explicit Descriptor(std::shared_ptr<Owner> o) noexcept : owner_(std::move(o)) {}
    std::shared_ptr<Owner> owner_;
};

// An anonymous pipe, both ends close-on-exec and blocking.
struct Pipe {
    Descriptor read_end;
    Descriptor write_end;
};
std::expected<Pipe, std::error_code> make_pipe();

}  // namespace rt
