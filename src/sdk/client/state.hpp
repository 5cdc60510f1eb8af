#pragma once
// The shared slots of one NativeClient: held by the Python object and by every task working for it.
#include <atomic>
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
#include "sdk/client/lifecycle.hpp"
#include "sdk/client/permission/deciding_requests.hpp"
#include "sdk/client/permission/permission_slot.hpp"
#include "sdk/client/turns/latest_stream_turn.hpp"
#include "sdk/client/updates/stream.hpp"
#include "sdk/errors/error.hpp"
#include "sdk/values/capabilities.hpp"

namespace sdk {

// The background task that runs one agent connection. Ending it is what `disconnect` does once the agent
// has been reaped: the connection's reads would otherwise wait on any process that still holds the
// agent's output (a grandchild), and nothing would end it.
struct BackgroundTask {
    rt::TaskHandle handle;
    rt::OneshotReceiver<std::monostate> ended;       // closes when the task's frame is gone
    rt::OneshotReceiver<std::monostate> loop_ended;  // closes when the command loop's frames are gone
    // Set before the agent is stopped: the connection's failure that follows is no news.
    std::shared_ptr<std::atomic<bool>> stopping;

    // Cancels the task and waits until its frame and the command loop's are gone: from then on a command
    // finds the command channel closed.
    rt::Task<void> end();
};

// A client after a successful `connect`. `disconnect` leaves it in place, holding no descriptor any more (the agent
// reaped, the connection ended): only a later `connect` replaces it.
struct ConnectedState {
    rt::Child child;  // its standard streams belong to the connection
    std::optional<Capabilities> capabilities;
    std::optional<std::string> default_session;
    std::optional<std::string> agent_info;  // the handshake's identity text
    CommandSender commands;
    bool initialized = false;
    BackgroundTask connection;

    // The command loop is told to end, the agent is killed and reaped, and the connection ended.
    rt::Task<SdkResult<void>> stop();
};

struct ClientState {
    std::optional<ConnectedState> connected;  // empty: not connected
};
using StateSlot = std::shared_ptr<rt::Mutex<ClientState>>;

// The stream that `recv_update` reads. A new `connect` hands its stream in (replace) without the slot's lock, which a
// waiting read holds: the reads of the stream installed before end, and the next read takes the new one up in its place
// (adopt). The client's end ends every read, of whatever stream.
struct UpdateSlot {
    rt::Mutex<std::optional<UpdateReceiver>> receiver;

    // A connect's stream takes the place of the last one's.
    void replace(UpdateReceiver next) {
        std::optional<rt::RecvInterrupter<StreamEntry>> previous;
        std::optional<UpdateReceiver> unread;  // one that no read took up: dropped after the lock
        auto interrupter = next.interrupter();
        bool ends_too;
        {
            std::lock_guard lock(mutex_);
            ends_too = closed_;
            previous = std::exchange(interrupter_, interrupter);
            unread = std::exchange(replacement_, std::move(next));
            replaced_.store(true, std::memory_order_release);
        }
        if (previous) previous->interrupt();
        if (ends_too) interrupter.interrupt();
    }

    // With the slot's lock, before a read: the stream handed in last, if any, in place of `current`.
    void adopt(std::optional<UpdateReceiver>& current) {
        if (!replaced_.load(std::memory_order_acquire)) return;
        std::optional<UpdateReceiver> last;  // dropped after the lock
        {
            std::lock_guard lock(mutex_);
            if (!replacement_) return;
            last = std::exchange(current, std::exchange(replacement_, std::nullopt));
            replaced_.store(false, std::memory_order_relaxed);
        }
    }

    // The client is gone: a read still waiting ends (with None), and so does every read of a stream that a
    // `connect` still under way hands in.
    void close() {
        std::optional<rt::RecvInterrupter<StreamEntry>> current;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            current = interrupter_;
        }
        if (current) current->interrupt();
    }

private:
    std::mutex mutex_;
    std::optional<rt::RecvInterrupter<StreamEntry>> interrupter_;  // of the stream handed in last
    std::optional<UpdateReceiver> replacement_;                    // handed in, not yet taken up by a read
    std::atomic<bool> replaced_{false};
    bool closed_ = false;  // the client is gone: every stream is ended
};

struct ClientSlots {
    StateSlot state = std::make_shared<rt::Mutex<ClientState>>();
    std::shared_ptr<Lifecycle> lifecycle = std::make_shared<Lifecycle>();
    std::shared_ptr<UpdateSlot> updates = std::make_shared<UpdateSlot>();
    std::shared_ptr<LatestStreamTurn> latest = std::make_shared<LatestStreamTurn>();
    std::shared_ptr<PermissionSlot> permission = std::make_shared<PermissionSlot>();
    std::shared_ptr<DecidingRequests> deciding = std::make_shared<DecidingRequests>();
    std::uint64_t generation = rt::fork_generation();  // of the process that made them
};

}  // namespace sdk
