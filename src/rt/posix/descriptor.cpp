#include "rt/descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <unordered_map>

#include "rt/fork.hpp"

namespace rt {

namespace {

// Claimed descriptors by number. Closing happens under the same lock as claiming, so a number is never
// claimed again before its previous owner has closed it. This process's (see PerProcess): never destroyed, since
// owners may be released during process exit. Locked across a fork.
struct Registry {
    std::mutex mutex;
    std::unordered_map<int, std::weak_ptr<Descriptor::Owner>> owners;

    void lock_for_fork() { mutex.lock(); }
    void unlock_after_fork() { mutex.unlock(); }

    // In a forked child every claimed descriptor is the parent's, and the child never uses it: its copy is closed
    // here, before the child runs anything else, so that the parent's closing ends what it ends for the peer (an
    // agent's input) while the child lives on. Each number is closed once, and its owner, the parent's, never closes
    // it again (see Owner): the child may reuse the number for something of its own, claimed in a registry of its own.
    void leave_behind_in_child() {
        for (const auto& [fd, owner] : owners) ::close(fd);
        mutex.unlock();
    }
};

Registry& registry() { return PerProcess<Registry>::get(); }

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

struct Descriptor::Owner {
    explicit Owner(int f) noexcept : fd(f) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() {
        if (generation != fork_generation()) return;  // closed at the fork (Registry::leave_behind_in_child)
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        ::close(fd);  // not retried on EINTR: on Linux the descriptor is gone either way
        r.owners.erase(fd);
    }

    // Descriptor::claim with the registry's lock held.
    static std::expected<Descriptor, std::error_code> claim(Registry& r, int fd) {
        if (auto it = r.owners.find(fd); it != r.owners.end()) {
            if (auto owner = it->second.lock()) return Descriptor(std::move(owner));
            // Its last owner is closing it right now: the number no longer names the caller's descriptor.
            return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
        }
        int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) return std::unexpected(last_error());
        if (!(flags & FD_CLOEXEC) && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return std::unexpected(last_error());
        auto owner = std::make_shared<Owner>(fd);
        r.owners[fd] = owner;
        return Descriptor(std::move(owner));
    }

    const int fd;
    const std::uint64_t generation = fork_generation();
};

std::expected<Descriptor, std::error_code> Descriptor::claim(std::int64_t raw) {
    if (raw < 0 || raw > INT_MAX) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return Owner::claim(r, static_cast<int>(raw));
}

int Descriptor::native() const noexcept { return owner_ ? owner_->fd : -1; }

std::expected<Pipe, std::error_code> make_pipe() {
    std::expected<Descriptor, std::error_code> ends[2];
    {
        // Made under the registry's lock, as claimed: a child forked in between would keep copies that no claim
        // names.
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) < 0) return std::unexpected(last_error());
        // A claim fails only if someone else closed and reused a number we still had registered.
        for (int i : {0, 1})
            if (!(ends[i] = Descriptor::Owner::claim(r, fds[i]))) ::close(fds[i]);
    }
    // An end claimed beside a failed one is released here, after the lock, under which its owner closes it.
    for (auto& end : ends)
        if (!end) return std::unexpected(end.error());
    return Pipe{std::move(*ends[0]), std::move(*ends[1])};
}

}  // namespace rt
