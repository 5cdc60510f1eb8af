#pragma once
// Starting a task on the calling thread (rt::spawn_here).
//
// The task's executor is its strand wrapped in `StartHere`. While the thread that starts the task is inside
// the task's `Trampoline`, that thread stands for the strand: work handed to the executor there runs at once
// when it may (a dispatch, as a strand runs it on the thread that holds it), or else is queued on the
// trampoline and run there, in order, as soon as the step that handed it over has returned; anywhere else,
// and on that thread once the trampoline is gone, it goes to the strand. So the task runs here until it
// waits for something, and its resumption, which comes from wherever the awaited thing happens, goes to the
// strand.
//
// Nothing else runs the task meanwhile: only a suspended task has work handed on its behalf, and the
// trampoline is run until it is empty before the starting thread moves on.

#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace rt::detail {

class Trampoline {
public:
    Trampoline() noexcept;
    ~Trampoline();
    Trampoline(const Trampoline&) = delete;
    Trampoline& operator=(const Trampoline&) = delete;

    // The innermost trampoline of this thread, if any.
    static Trampoline* current() noexcept;
    // Unique over the life of the process, so that an executor never mistakes a later trampoline for its own;
    // 0 once it has let its task go.
    std::uint64_t id() const noexcept { return id_; }
    // From now on the task's work goes to its strand.
    void let_go() noexcept;
    // The context of the task's strand: what the task starts here goes there too.
    boost::asio::io_context* place() const noexcept { return place_; }
    void set_place(boost::asio::io_context* place) noexcept { place_ = place; }

    void push(std::move_only_function<void()> work) { queue_.push_back(std::move(work)); }
    // Runs the queued work, and the work that it queues, until none is left.
    void run();

private:
    std::uint64_t id_;
    Trampoline* outer_;
    boost::asio::io_context* place_ = nullptr;
    std::vector<std::move_only_function<void()>> queue_;
};

template <class Inner>
class StartHere {
public:
    StartHere(Inner inner, std::uint64_t trampoline, bool never_blocks = false) noexcept
        : inner_(std::move(inner)), trampoline_(trampoline), never_blocks_(never_blocks) {}

    template <class Property>
    auto query(const Property& p) const -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
        return boost::asio::query(inner_, p);
    }

    template <class Property>
    auto require(const Property& p) const
        -> StartHere<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
        return {boost::asio::require(inner_, p), trampoline_, never_blocks_ || is_never<Property>};
    }

    template <class Property>
    auto prefer(const Property& p) const
        -> StartHere<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
        return {boost::asio::prefer(inner_, p), trampoline_, never_blocks_ && !is_possibly<Property>};
    }

    // On the starting thread, inside the trampoline: work that may run at once (a dispatch) runs now, as on
    // a strand that runs on this thread; the rest (a post) is queued. Elsewhere: the strand.
    template <class F>
    void execute(F&& f) const {
        Trampoline* t = Trampoline::current();
        if (!t || t->id() != trampoline_) {
            inner_.execute(std::forward<F>(f));
        } else if (never_blocks_) {
            t->push(std::forward<F>(f));
        } else {
            std::decay_t<F> work(std::forward<F>(f));
            std::move(work)();
        }
    }

    friend bool operator==(const StartHere& a, const StartHere& b) noexcept {
        return a.inner_ == b.inner_ && a.trampoline_ == b.trampoline_ && a.never_blocks_ == b.never_blocks_;
    }
    friend bool operator!=(const StartHere& a, const StartHere& b) noexcept { return !(a == b); }

private:
    template <class P>
    static constexpr bool is_never = std::is_same_v<std::decay_t<P>, boost::asio::execution::blocking_t::never_t>;
    template <class P>
    static constexpr bool is_possibly = std::is_same_v<std::decay_t<P>, boost::asio::execution::blocking_t::possibly_t>;

    Inner inner_;
    std::uint64_t trampoline_;
    bool never_blocks_;
};

}  // namespace rt::detail
