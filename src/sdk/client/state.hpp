#pragma once
// The shared slots of one NativeClient: held by the Python object and by every task working for it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rt/mutex.hpp"
#include "rt/oneshot.hpp"
#include "rt/process.hpp"
#include "rt/runtime.hpp"
#include "sdk/client/commands.hpp"
#include "sdk/client/handlers.hpp"
#include "sdk/client/update_source.hpp"
#include "sdk/values/capabilities.hpp"

namespace sdk {

// The background task that runs one agent connection. Ending it is what `disconnect` does once the agent
// has been reaped: the connection's reads would otherwise wait on any process that still holds the
// agent's output (a grandchild), and nothing would end it.
struct BackgroundTask {
    rt::TaskHandle handle;
    rt::OneshotReceiver<std::monostate> ended;       // closes when the task's frame is gone
    rt::OneshotReceiver<std::monostate> loop_ended;  // closes when the command loop's frame is gone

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
    CommandSender command_tx;
    bool initialized = false;
    BackgroundTask connection;
};

struct ClientState {
    std::optional<ConnectedState> connected;  // empty: not connected
};

// The update receiver slot, and beside it the closer of the channel it holds, reachable without the slot's
// lock so that a new `connect` can end a read that holds the slot.
struct UpdateSlot {
    rt::Mutex<std::optional<UpdateSource>> receiver;
    std::mutex closer_mutex;
    std::optional<UpdateCloser> closer;  // of the source last installed
    AbandonedTurns abandoned;

    // Closes the channel installed last and records `next` as the one to close next time.
    void close_current(UpdateCloser next) {
        std::optional<UpdateCloser> previous;
        {
            std::lock_guard lock(closer_mutex);
            previous = std::exchange(closer, std::move(next));
        }
        if (previous) previous->interrupt();
    }
};

// The reply of a prompt sent by `send_prompt`, parked until `recv_update` reaches the end of its turn.
struct ParkedReply {
    ReplyReceiver<void> rx;
    std::shared_ptr<const TurnTicket> ticket;  // the turn it answers
    // Once taken from `rx`: the reply, or nullopt when its sender went without one.
    std::optional<std::optional<SdkResult<void>>> received;
};
using PromptReplySlot = rt::Mutex<std::optional<ParkedReply>>;

struct ClientSlots {
    std::shared_ptr<rt::Mutex<ClientState>> state = std::make_shared<rt::Mutex<ClientState>>();
    std::shared_ptr<UpdateSlot> updates = std::make_shared<UpdateSlot>();
    std::shared_ptr<PromptReplySlot> prompt_reply = std::make_shared<PromptReplySlot>();
    std::shared_ptr<PermissionSlot> permission = std::make_shared<PermissionSlot>();
    std::shared_ptr<TurnCounter> turns = std::make_shared<TurnCounter>(0);
};

}  // namespace sdk
