#pragma once
// The five actors of a running connection. Each owns its state and meets the others only through channels.

#include "rt/channel.hpp"
#include "rt/task.hpp"
#include "tavo/connection_cx.hpp"
#include "tavo/handler.hpp"
#include "tavo/line_transport.hpp"
#include "tavo/outgoing_message.hpp"

namespace tavo::jsonrpc::actors {

// Turns queued messages into wire messages; gives each request its id and subscribes its reply sender first.
rt::Task<Status> outgoing_protocol_actor(rt::Receiver<OutgoingMessage> outgoing, rt::Sender<ReplyMessage> replies,
                                         rt::Sender<Message> transport);

// Hands responses to the reply actor, answers unreadable lines, offers requests and notifications to the chain.
// Ends with success at the end of the peer's output; a transport that stops short of it ends the connection
// through its own task, with its error.
rt::Task<Status> incoming_protocol_actor(rt::Receiver<IncomingItem> transport, rt::Sender<ReplyMessage> replies,
                                         HandlerChain chain, ConnectionCx cx);

// Keeps the waiting reply senders by request id and completes them.
rt::Task<Status> reply_actor(rt::Receiver<ReplyMessage> replies);

// Runs the queued tasks; the first that fails ends it with its error.
rt::Task<Status> task_actor(rt::Receiver<SpawnedTask> tasks);

// Holds a context, so that the outgoing and task channels stay open while the connection runs; never ends.
rt::Task<Status> main_actor(ConnectionCx cx);

}  // namespace tavo::jsonrpc::actors
