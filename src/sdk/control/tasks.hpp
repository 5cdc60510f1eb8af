#pragma once
// The two line tasks of a started control protocol.

#include <memory>
#include <string>

#include "rt/channel.hpp"
#include "rt/descriptor.hpp"
#include "rt/fd_stream.hpp"
#include "rt/task.hpp"
#include "sdk/control/state.hpp"

namespace sdk::control {

// Writes each queued line and a line feed to `stream`, one write per line, until the queue has closed and is
// empty or a write fails; then closes `stream`. A request's line counts as written (its claim ends) only once
// the whole of it has gone out.
rt::Task<void> writer_task(std::shared_ptr<rt::FdStream> stream, rt::Receiver<OutgoingLine> lines);

// Reads `fd` line by line until end of input, a read error or a line that is not UTF-8; answers the
// pending request that a control line names and queues every non-blank trimmed line. A line beyond
// max_incoming_line is skipped, with a line on standard error. Past the queue's room it waits, telling `reading`; a
// timer that lives as long as the reader ends the pending requests once it has waited for no_read_limit with no line
// read, since no answer can reach them meanwhile. Owns `fd`.
rt::Task<void> reader_task(rt::Descriptor fd, std::shared_ptr<ControlState> state, std::shared_ptr<Reading> reading,
                           rt::Sender<IncomingLine> lines);

}  // namespace sdk::control
