#pragma once
// The actors of a running connection. Each owns its state and meets the others through channels, except for the
// reply table, which the outgoing and incoming actors share on the connection's strand.

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "rt/channel.hpp"
#include "rt/task.hpp"
#include "tavo/connection_cx.hpp"
#include "tavo/handler.hpp"
#include "tavo/line_transport.hpp"
#include "tavo/outgoing_message.hpp"
#include "tavo/unwritten_answers.hpp"

namespace tavo::jsonrpc::actors {

// Where the replies of the requests that wait for one go, by request id. Used on the connection's strand only:
// the outgoing actor subscribes each request before it is written, and the incoming actor hands each response
// over as it handles it, so a reply that was read is with its waiter at once, whatever ends the connection next.
class ReplyTable {
public:
    // A second subscription under one id replaces the first, whose waiter then sees its reply never come.
    void subscribe(Id id, ReplyTo to);
    // An unknown id, or a waiter that has gone, drops the reply with a warning; a hook takes it in place.
    void dispatch(Id id, Reply reply);

private:
    // Ids of different kinds are different keys: the string "7" never answers the number 7.
    struct IdHash {
        std::size_t operator()(const Id& id) const noexcept;
    };
    std::unordered_map<Id, ReplyTo, IdHash> waiting_;
};

// The lines the transport has read that the incoming actor has not handled yet: those still in the channel, and
// those of the batch it took from it. The connection owns them, so that it can still hand the responses among
// them to their waiters when it ends before the actor got to them.
struct IncomingLines {
    explicit IncomingLines(rt::Receiver<IncomingItem> c) : channel(std::move(c)) {}
    rt::Receiver<IncomingItem> channel;
    std::vector<IncomingItem> batch;
    std::size_t next = 0;  // the first line of `batch` not handled yet
    // The actor failed on a line: the connection ends there, and nothing after that line is handled.
    bool failed = false;
};

// Turns queued messages into wire messages; gives each request its id and subscribes its reply sender first. The
// answers it hands on are counted in `unwritten` (none: not counted) until the transport has written them.
// Each message handed on is counted on `clock` (none: not counted), with the mark of a request that has one.
rt::Task<Status> outgoing_protocol_actor(rt::Receiver<OutgoingMessage> outgoing, ReplyTable& replies,
                                         rt::Sender<Message> transport, std::shared_ptr<UnwrittenAnswers> unwritten,
                                         std::shared_ptr<LineClock> clock = nullptr);

// Hands responses to the reply table, answers unreadable lines, offers requests and notifications to the chain.
// Ends with success at the end of the peer's output; a transport that stops short of it ends the connection
// through its own task, with its error. While more answers wait to be written than `unwritten` allows, it handles no
// further line.
// The line being handled is told to `clock` (none: not told), so that its handler can place it.
rt::Task<Status> incoming_protocol_actor(IncomingLines& lines, ReplyTable& replies, HandlerChain chain, ConnectionCx cx,
                                         std::shared_ptr<UnwrittenAnswers> unwritten,
                                         std::shared_ptr<LineClock> clock = nullptr);

// Hands the responses among the lines not handled yet to their waiters, and drops everything else: for a
// connection that ends while lines it read still wait. Nothing is handed on after a line the actor failed on.
void deliver_read_replies(IncomingLines& lines, ReplyTable& replies);

// The connection's running tasks, shared with their completion handlers (a dropped task finishes after the
// connection has gone). Touched on the connection's strand only.
class TaskSet;
std::shared_ptr<TaskSet> make_task_set();
// Drops every running task at its current wait.
void drop_tasks(TaskSet& set);

// Runs the queued tasks in `set`; the first that fails ends it with its error. It leaves them running when it
// ends: the connection drops them once it has handed on what they wait for.
rt::Task<Status> task_actor(rt::Receiver<SpawnedTask> tasks, std::shared_ptr<TaskSet> set);

// Holds a context, so that the outgoing and task channels stay open while the connection runs; never ends.
rt::Task<Status> main_actor(ConnectionCx cx);

}  // namespace tavo::jsonrpc::actors
