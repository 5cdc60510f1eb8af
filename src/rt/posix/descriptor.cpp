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
// claimed again before its previous owner has closed it.
struct Registry {
    std::mutex mutex;
    std::unordered_map<int, std::weak_ptr<Descriptor::Owner>> owners;
};

Registry& registry() {
    // Leaked: owners may be released during process exit. Locked across a fork; the child keeps the entries,
    // whose descriptors it inherited.
    static auto* r = [] {
        auto* made = new Registry;
        at_fork([] { registry().mutex.lock(); }, [] { registry().mutex.unlock(); }, [] { registry().mutex.unlock(); });
        return made;
    }();
    return *r;
}

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

struct Descriptor::Owner {
    explicit Owner(int f) noexcept : fd(f) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        ::close(fd);  // not retried on EINTR: on Linux the descriptor is gone either way
        r.owners.erase(fd);
    }
    const int fd;
};

std::expected<Descriptor, std::error_code> Descriptor::claim(std::int64_t raw) {
    if (raw < 0 || raw > INT_MAX) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    int fd = static_cast<int>(raw);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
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

int Descriptor::native() const noexcept { return owner_ ? owner_->fd : -1; }

std::expected<Pipe, std::error_code> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) return std::unexpected(last_error());
    auto a = Descriptor::claim(fds[0]);
    auto b = Descriptor::claim(fds[1]);
    if (!a || !b) {
        // Only possible if someone else closed and reused a number we still had registered.
        if (!a) ::close(fds[0]);
        if (!b) ::close(fds[1]);
        return std::unexpected(!a ? a.error() : b.error());
    }
    return Pipe{std::move(*a), std::move(*b)};
}

}  // namespace rt
