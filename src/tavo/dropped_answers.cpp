/*
 * Counts dropped answers and writes each batch as one summary line, using the injected writer and
 * clock.
 */
#include "tavo/dropped_answers.hpp"

#include <cstdio>
#include <string>

namespace tavo::jsonrpc {

void DroppedAnswers::dropped() {
    const auto now = now_();
    // The first drop before any line starts the ten-second window; once a line is written, the
    // window runs from that line instead.
    if (count_++ == 0 && !said_) since_ = now;
    if (now - since_ >= kEvery) say();
}

void DroppedAnswers::over() {
    if (!said_ || now_() - since_ >= kEvery) say();
}

void DroppedAnswers::say() {
    // The destructor calls this even with no drops, which writes nothing.
    if (count_ == 0) return;
    // In the words of the module's other lines: the peers of its connections are agents.
    const std::string line = "velotra-sdk: dropped the answers to " + std::to_string(count_) +
                             " lines from the agent that are not JSON-RPC messages: the agent had not read the " +
                             std::to_string(waiting_) + " answers before them\n";
    write_(line);
    count_ = 0;
    said_ = true;
    since_ = now_();
}

void DroppedAnswers::write_to_stderr(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace tavo::jsonrpc
