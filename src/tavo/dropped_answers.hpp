#pragma once
// The answers to the peer's lines that are not messages which the connection dropped (see UnwrittenAnswers), said
// on standard error without flooding it: a peer that writes nothing but such lines could otherwise make a line of
// ours per line of its own. The first drops are said once they are over (a later line of the peer is answered or
// handled) or ten seconds after the first of them, whichever comes first; later ones at most every ten seconds,
// each line with the count since the one before; what is left, when the connection ends.
//
// Used on the connection's strand only.
#include <chrono>
#include <cstddef>
#include <string_view>

namespace tavo::jsonrpc {

class DroppedAnswers {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kEvery = std::chrono::seconds(10);

    // Where the lines go (standard error) and what the time is; others for tests.
    using Write = void (*)(std::string_view line);
    using Now = Clock::time_point (*)();
    explicit DroppedAnswers(std::size_t waiting, Write write = &write_to_stderr, Now now = &Clock::now)
        : waiting_(waiting), write_(write), now_(now) {}
    DroppedAnswers(const DroppedAnswers&) = delete;
    DroppedAnswers& operator=(const DroppedAnswers&) = delete;
    ~DroppedAnswers() { say(); }

    // An answer dropped.
    void dropped();
    // A line of the peer that was not dropped: the drops before it are over. Cheap when there were none.
    void passed() {
        if (count_ != 0) over();
    }

    static void write_to_stderr(std::string_view line);

private:
    void over();
    void say();

    const std::size_t waiting_;  // the answers that waited unwritten, for the text
    const Write write_;
    const Now now_;
    std::size_t count_ = 0;    // dropped and not said yet
    bool said_ = false;        // a line has been written
    Clock::time_point since_;  // of the last line, or of the first drop before any line
};

}  // namespace tavo::jsonrpc
