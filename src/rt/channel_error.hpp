#pragma once
// Outcomes shared by the channels.

namespace rt {

// Why a value could not be sent without waiting: no room within the count, none within the budget (which a lifted
// bound does not lift), or nobody to receive it.
enum class TrySendError { Full, OverBudget, Closed };
// Why no value could be received without waiting.
enum class TryRecvError { Empty, Closed };

// The other end is gone.
struct Closed {
    friend bool operator==(Closed, Closed) = default;
};

}  // namespace rt
