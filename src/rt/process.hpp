#pragma once
// Child processes (platform layer).
//
// A child is started with posix_spawn: its program is searched in PATH when the name holds no '/'; it gets
// the arguments as given, the working directory when one is set, the inherited environment with the extra
// variables added (an extra variable replaces an inherited one of the same name), its standard input and
// output connected to pipes held by the parent (the parent's ends non-blocking, the child's blocking; the output's
// with the room asked for, where the system allows), its standard error inherited, no other descriptor of the
// parent, an empty signal mask and the default disposition of SIGPIPE. Its exit is watched from the spawn
// through a process descriptor (pidfd) on the run time's reactor: the process is reaped the moment it exits,
// whether or not anyone waits for it, and its process descriptor is closed then. Dropping a `Child` never
// terminates the process.
//
// `kill`, `wait` and `exited` may be called from any thread, also at once; the standard streams are taken by the
// one who holds the `Child`. A signal goes through the process descriptor, and only until the process is reaped: it
// never reaches a process that took over the pid. In a process forked after the spawn, the child process belongs to
// the forking parent: `kill` and `wait` fail with ECHILD, and dropping the `Child` leaves it alone (see fork.hpp).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "rt/descriptor.hpp"
#include "rt/task.hpp"

namespace rt {

struct ProcessSpec {
    std::string program;
    std::vector<std::string> args;  // after the program name
    std::optional<std::string> cwd;
    std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
    // The environment to start from, as "NAME=value" entries, also the source of PATH for the program search;
    // absent: this process's environment, read at the spawn. A host whose environment other threads may change
    // (an interpreter that writes it under its own lock) takes the snapshot where that is safe.
    std::optional<std::vector<std::string>> inherited = std::nullopt;
    // Room of the pipe the child writes its standard output to, in bytes, where the system lets it grow that far
    // (0, or where it does not: the system's own).
    std::size_t output_room = 0;
};

// This process's environment as "NAME=value" entries.
std::vector<std::string> environment_snapshot();

// This process's working directory, as the bytes the system gives; nullopt when it cannot be read.
std::optional<std::string> current_directory();

// How a child ended: its exit code, or the signal that ended it. Both empty when the exit could not be
// observed (someone else reaped the process).
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
};

class Child {
public:
    // Starts the process. Errors are the operating system's (e.g. ENOENT for a program not found).
    static std::expected<Child, std::error_code> spawn(const ProcessSpec& spec);

    Child(Child&&) noexcept = default;
    Child& operator=(Child&&) noexcept;
    ~Child();

    int pid() const noexcept;

    // The parent's ends of the child's standard input (write end) and output (read end); each can be taken
    // once, nullopt afterwards.
    std::optional<Descriptor> take_stdin();
    std::optional<Descriptor> take_stdout();

    // Sends SIGKILL unless the process has been reaped. A process that has exited and is not reaped yet is not an
    // error.
    std::expected<void, std::error_code> kill();

    // Waits until the process has ended and been reaped; afterwards returns its status at once. Cancellable
    // (operation_aborted).
    Task<std::expected<ExitStatus, std::error_code>> wait();

    // Whether the process has ended and been reaped.
    bool exited() const noexcept;

    struct State;

private:
    explicit Child(std::shared_ptr<State> s) noexcept : s_(std::move(s)) {}
    void detach() noexcept;
    std::shared_ptr<State> s_;
};

}  // namespace rt
