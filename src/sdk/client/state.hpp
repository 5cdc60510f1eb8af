#pragma once
// The shared slots of one NativeClient: held by the Python object and by every task working for it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "rt/fork.hpp"
#include "rt/mutex.hpp"
#include "rt/oneshot.hpp"
#include "rt/process.hpp"
#include "rt/runtime.hpp"
#include "sdk/client/command_queue.hpp"
#include "sdk/client/commands.hpp"
#include "sdk/client/permission/deciding_requests.hpp"
#include "sdk/client/permission/permission_slot.hpp"
#include "sdk/client/turns/latest_stream_turn.hpp"
#include "sdk/client/updates/update.hpp"
#include "sdk/values/capabilities.hpp"

namespace sdk {

// The background task that runs one agent connection. Ending it is what `disconnect` does once the agent
// has been reaped: the connection's reads would otherwise wait on any process that still holds the
// agent's output (a grandchild), and nothing would end it.
struct BackgroundTask {
    rt::TaskHandle handle;
    rt::OneshotReceiver<std::monostate> ended;       // closes when the task's frame is gone
    rt::OneshotReceiver<std::monostate> loop_ended;  // closes when the command loop's frames are gone

    // Cancels the task and waits until its frame and the command loop's are gone: from then on a command
    // finds the command channel closed.
    rt::Task<void> end();
};

// A client after a successful `connect`. `disconnect` leaves it in place: only a later `connect` replaces it.
struct ConnectedState {
    rt::Child child;  // its standard streams belong to the connection
    std::optional<Capabilities> capabilities;
    std::optional<std::string> default_session;
    std::optional<std::string> agent_info;  // the handshake's identity text
    CommandSender commands;
    bool initialized = false;
    BackgroundTask connection;
};

struct ClientState {
    std::optional<ConnectedState> connected;  // empty: not connected
};
using StateSlot = std::shared_ptr<rt::Mutex<ClientState>>;

// The stream that `recv_update` reads, and beside it the interrupter of the stream installed last, reachable
// without the slot's lock so that a new `connect`, or the client's end, can end a read that holds the slot.
struct UpdateSlot {
    rt::Mutex<std::optional<UpdateReceiver>> receiver;
    std::mutex interrupter_mutex;
    std::optional<rt::RecvInterrupter<UpdateItem>> interrupter;  // of the stream installed last
    bool closed = false;                                         // the client is gone: every stream is ended

    // Ends the reads of the stream installed last and records `next` as the one to end next time (or ends it too,
    // once the client is gone).
    void interrupt_current(rt::RecvInterrupter<UpdateItem> next) {
        std::optional<rt::RecvInterrupter<UpdateItem>> previous;
        bool ends_too;
        {
            std::lock_guard lock(interrupter_mutex);
            ends_too = closed;
            previous = std::exchange(interrupter, next);
        }
        if (previous) previous->interrupt();
        if (ends_too) next.interrupt();
    }

    // The client is gone: a read still waiting ends (with None), and so does every read of a stream that a
    // `connect` still under way installs.
    void close() {
        std::optional<rt::RecvInterrupter<UpdateItem>> current;
        {
            std::lock_guard lock(interrupter_mutex);
            closed = true;
            current = interrupter;
        }
        if (current) current->interrupt();
    }
};

struct ClientSlots {
    StateSlot state = std::make_shared<rt::Mutex<ClientState>>();
    std::shared_ptr<UpdateSlot> updates = std::make_shared<UpdateSlot>();
    std::shared_ptr<LatestStreamTurn> latest = std::make_shared<LatestStreamTurn>();
    std::shared_ptr<PermissionSlot> permission = std::make_shared<PermissionSlot>();
    std::shared_ptr<DecidingRequests> deciding = std::make_shared<DecidingRequests>();
    std::uint64_t generation = rt::fork_generation();  // of the process that made them
};

}  // namespace sdk
