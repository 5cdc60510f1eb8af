#include "rt/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/fork.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace rt {

namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The child's standard streams are put in place with dup2, which keeps close-on-exec when a pipe end
// already has the target number; keeping pipe ends above 2 rules that out.
std::expected<Descriptor, std::error_code> above_std_streams(Descriptor d) {
    if (d.native() > 2) return d;
    int moved = ::fcntl(d.native(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(errno_code(errno));
    return Descriptor::claim(moved);
}

std::vector<std::string> read_environ() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment with the extra variables added; an extra variable replaces an inherited one.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
    std::vector<std::string> out;
    std::vector<std::string> base = spec.inherited ? *spec.inherited : read_environ();
    for (std::string& entry : base) {
        bool replaced = false;
        for (const auto& [k, v] : spec.env) replaced = replaced || k == name_of(entry);
        if (!replaced) out.push_back(std::move(entry));
    }
    for (const auto& [k, v] : spec.env) out.push_back(k + "=" + v);
    return out;
}

// The search path of the given environment, with the C library's default when it has none.
std::string_view search_path(const std::vector<std::string>& environment) {
    for (const std::string& entry : environment)
        if (name_of(entry) == "PATH") return std::string_view(entry).substr(5);
    return "/bin:/usr/bin";
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Owns the spawn attribute objects for the duration of one spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int error = 0;

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void check(int rc) {
        if (rc != 0 && error == 0) error = rc;
    }
};

ExitStatus status_of(const siginfo_t& info) {
    ExitStatus s;
    if (info.si_code == CLD_EXITED)
        s.code = info.si_status;
    else
        s.signal = info.si_status;
    return s;
}

}  // namespace

struct Child::State {
    State(pid_t p, int pidfd) : pid(p), pidfd(runtime().executor(), pidfd) {}
    // Spawned before a fork that this process descends from: the process is the parent's child, and its process
    // descriptor is watched by the parent's reactor. A forked child never signals, waits for or releases it.
    bool inherited() const noexcept { return generation != fork_generation(); }

    const std::uint64_t generation = fork_generation();
    const pid_t pid;
    std::optional<Descriptor> in;  // the owner's alone
    std::optional<Descriptor> out;

    std::mutex mutex;  // held for a look at the status or a use of the process descriptor, never across a wait
    // Open until the process is reaped: a signal sent through it can reach no other process that took the pid over.
    boost::asio::posix::stream_descriptor pidfd;
    std::optional<ExitStatus> status;
    std::error_code failure;  // the process could not be waited for
    Notify ended;             // the reaper has set `status` or `failure`

    // Reaps the process if it has ended, and closes its process descriptor then; true when it has ended, or when it
    // cannot be waited for (`failure`). Lock held.
    bool try_reap() {
        siginfo_t info{};
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.native_handle()), &info,
                     WEXITED | WNOHANG) < 0) {
            if (errno == EINTR) return false;
            // Reaped by someone else (or SIGCHLD ignored): the process is gone, its status unknown.
            if (errno != ECHILD) {
                failure = errno_code(errno);
                return true;
            }
            status = ExitStatus{};
        } else if (info.si_pid == 0) {
            return false;  // still running
        } else {
            status = status_of(info);
        }
        boost::system::error_code ignored;
        pidfd.close(ignored);
        return true;
    }
};

namespace {

// Runs from the spawn until the process has ended: it is reaped the moment it exits, whoever holds its Child and
// whether or not anyone waits for it, so that it never lingers as a zombie and its process descriptor goes at once.
Task<void> reap(std::shared_ptr<Child::State> s) {
    for (;;) {
        {
            std::lock_guard lock(s->mutex);
            if (s->try_reap()) break;
        }
        // A process descriptor becomes readable when the process ends.
        auto [error] = co_await s->pidfd.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                                    boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{}));
        if (error) {
            std::lock_guard lock(s->mutex);
            s->failure = error;
            break;
        }
    }
    s->ended.notify_one();
}

}  // namespace

std::expected<Child, std::error_code> Child::spawn(const ProcessSpec& spec) {
    auto in_pipe = make_pipe();
    if (!in_pipe) return std::unexpected(in_pipe.error());
    auto out_pipe = make_pipe();
    if (!out_pipe) return std::unexpected(out_pipe.error());
    auto child_in = above_std_streams(std::move(in_pipe->read_end));
    auto child_out = above_std_streams(std::move(out_pipe->write_end));
    if (!child_in) return std::unexpected(child_in.error());
    if (!child_out) return std::unexpected(child_out.error());
    // Our ends are read and written without blocking (see fd_stream.hpp). The child's ends are open file
    // descriptions of their own, so its standard streams stay blocking, as programs expect.
    for (const Descriptor* ours : {&in_pipe->write_end, &out_pipe->read_end})
        if (::fcntl(ours->native(), F_SETFL, ::fcntl(ours->native(), F_GETFL) | O_NONBLOCK) < 0)
            return std::unexpected(errno_code(errno));

    // A pipe grows on request up to a limit of the system's, and less for a user who has many large pipes: where it
    // cannot grow, it stays as it was made.
    if (spec.output_room != 0 && spec.output_room <= static_cast<std::size_t>(std::numeric_limits<int>::max()))
        (void)::fcntl(out_pipe->read_end.native(), F_SETPIPE_SZ, static_cast<int>(spec.output_room));

    SpawnSetup setup;
    setup.check(posix_spawn_file_actions_adddup2(&setup.actions, child_in->native(), 0));
    setup.check(posix_spawn_file_actions_adddup2(&setup.actions, child_out->native(), 1));
    if (spec.cwd) setup.check(posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd->c_str()));
    setup.check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);  // the host (Python) ignores it; the agent expects the default
    setup.check(posix_spawnattr_setsigmask(&setup.attr, &empty));
    setup.check(posix_spawnattr_setsigdefault(&setup.attr, &defaults));
    setup.check(posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    if (setup.error) return std::unexpected(errno_code(setup.error));

    std::vector<std::string> argv_strings;
    argv_strings.reserve(spec.args.size() + 1);
    argv_strings.push_back(spec.program);
    argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
    auto argv = pointers(argv_strings);
    auto env_strings = child_environment(spec);
    auto envp = pointers(env_strings);

    pid_t pid = -1;
    // glibc reports a failed exec (program not found, not executable, bad working directory) as the return
    // value. posix_spawnp searches the PATH of this process's environment, read at this moment; with a
    // snapshot, the search walks the snapshot's PATH instead, as execvp would: a candidate that is missing
    // or not accessible is skipped, and EACCES is reported only when no candidate could be started.
    int rc = 0;
    if (!spec.inherited || spec.program.find('/') != std::string::npos) {
        rc = ::posix_spawnp(&pid, spec.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    } else {
        rc = ENOENT;
        bool denied = false;
        std::string_view dirs = search_path(*spec.inherited);
        for (std::size_t start = 0; start <= dirs.size();) {
            std::size_t end = std::min(dirs.find(':', start), dirs.size());
            std::string dir(dirs.substr(start, end - start));
            start = end + 1;
            std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + spec.program;
            rc = ::posix_spawn(&pid, candidate.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
            if (rc == 0) break;
            if (rc == EACCES) denied = true;
            if (rc != ENOENT && rc != ENOTDIR && rc != EACCES) break;
        }
        if (rc == ENOENT && denied) rc = EACCES;
    }
    if (rc != 0) return std::unexpected(errno_code(rc));
    // The child has its own copies of its ends now. Closing ours before the process descriptor is opened keeps
    // a spawn within four descriptors at any moment.
    child_in->reset();
    child_out->reset();

    int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        // Without a process descriptor the child can be neither waited for nor killed safely.
        auto e = errno_code(errno);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(e);
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);  // pidfd_open sets it already; kept explicit for older kernels
    auto state = std::shared_ptr<State>(new State(pid, pidfd), [](State* s) {
        if (!s->inherited()) delete s;  // see State::inherited
    });
    state->in = std::move(in_pipe->write_end);
    state->out = std::move(out_pipe->read_end);
    try {
        boost::asio::co_spawn(runtime().executor(), reap(state), [](std::exception_ptr) {});
    } catch (...) {
        // Out of memory: a child that nobody would reap is not started after all.
        (void)pidfd_send_signal(pidfd, SIGKILL);
        siginfo_t info{};
        (void)::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
    return Child(std::move(state));
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        detach();
        s_ = std::move(o.s_);
    }
    return *this;
}

Child::~Child() { detach(); }

// The process runs on, and is reaped once it exits (see reap).
void Child::detach() noexcept {
    if (!s_) return;
    auto s = std::move(s_);
    if (s->inherited()) return;
    s->in.reset();
    s->out.reset();
}

std::vector<std::string> environment_snapshot() { return read_environ(); }

std::optional<std::string> current_directory() {
    std::string buffer(256, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size())) {
            buffer.resize(std::strlen(buffer.c_str()));
            return buffer;
        }
        if (errno != ERANGE) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

int Child::pid() const noexcept { return s_ ? s_->pid : -1; }

std::optional<Descriptor> Child::take_stdin() { return std::exchange(s_->in, std::nullopt); }
std::optional<Descriptor> Child::take_stdout() { return std::exchange(s_->out, std::nullopt); }

bool Child::exited() const noexcept {
    if (!s_ || s_->inherited()) return false;
    std::lock_guard lock(s_->mutex);
    return s_->status.has_value();
}

std::expected<void, std::error_code> Child::kill() {
    if (s_->inherited()) return std::unexpected(errno_code(ECHILD));
    std::lock_guard lock(s_->mutex);
    if (s_->status) return {};
    if (pidfd_send_signal(s_->pidfd.native_handle(), SIGKILL) < 0 && errno != ESRCH)
        return std::unexpected(errno_code(errno));
    return {};
}

Task<std::expected<ExitStatus, std::error_code>> Child::wait() {
    auto s = s_;
    if (s->inherited()) co_return std::unexpected(errno_code(ECHILD));
    for (bool woken = false;; woken = true) {
        {
            std::lock_guard lock(s->mutex);
            if (s->status || s->failure) {
                if (woken) s->ended.notify_one();  // for another wait, if any
                if (s->failure) co_return std::unexpected(s->failure);
                co_return *s->status;
            }
        }
        co_await s->ended.wait();
    }
}

}  // namespace rt
