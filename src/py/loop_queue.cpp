#include "py/loop_queue.hpp"

#include <new>
#include <utility>

#include "py/async_api.hpp"
#include "py/async_callable.hpp"
#include "py/call.hpp"
#include "py/entry.hpp"
#include "py/gil.hpp"
#include "py/unwind.hpp"
#include "rt/fork.hpp"

namespace py::async_detail {
namespace {

// The queues of the registered loops, by the loop's address (lock held). Never destroyed: jobs may still
// be queued when the process exits, and their references must then leak rather than be released.
// A forked child keeps the registry as it is: the interpreter lock guards it, and the forking thread holds that.
// The child's loops are loops of its own, with queues and wake-up descriptors of their own; the queues of the
// parent's loops stay untouched there, since nothing completes for them (the parent's run time does not run in
// the child, and a call that forked leaves its completion behind: see push), and asyncio gives a forked child
// loops of its own (a loop of the parent is not fork-safe).
struct Registry {
    std::unordered_map<PyObject*, std::shared_ptr<LoopQueue>> queues;
    PyObject* last_loop = nullptr;  // the last loop looked up, and its queue: most calls find it here
    LoopQueue* last = nullptr;
};

Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// Keeps the exception being raised (if any) across Python work done where none may be raised: a
// deallocation, which may run in the middle of raising one.
class KeepRaised {
public:
    KeepRaised() noexcept : raised_(PyErr_GetRaisedException()) {}
    ~KeepRaised() {
        if (raised_) PyErr_SetRaisedException(raised_);
    }
    KeepRaised(const KeepRaised&) = delete;
    KeepRaised& operator=(const KeepRaised&) = delete;

private:
    PyObject* raised_;
};

}  // namespace

// Owned by the callable registered with add_reader: the loop drops that callable when it closes or goes,
// and with it the registration.
struct Registration {
    explicit Registration(std::shared_ptr<LoopQueue> q) noexcept : queue(std::move(q)) {}
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) = delete;
    ~Registration() {
        if (queue) queue->registration_gone();
    }
    std::shared_ptr<LoopQueue> queue;
};

LoopQueue::LoopQueue(PyObject* loop, rt::Wakeup wakeup, bool plain_futures) noexcept
    : key_(loop), generation_(rt::fork_generation()), wakeup_(std::move(wakeup)), plain_futures_(plain_futures) {}

LoopQueue::~LoopQueue() = default;

LoopQueue* LoopQueue::find(PyObject* loop) noexcept {
    auto& r = registry();
    if (loop == r.last_loop) return r.last;
    auto it = r.queues.find(loop);
    if (it == r.queues.end()) return nullptr;
    r.last_loop = loop;
    r.last = it->second.get();
    return r.last;
}

Result<LoopQueue*> LoopQueue::of(PyObject* loop) {
    if (LoopQueue* q = find(loop)) return q;
    auto api = async_api();
    if (!api) return fail(std::move(api.error()));
    auto method = Object::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(loop)), (*api)->create_future));
    if (!method) return fetch_error();
    const bool plain = method.get() == (*api)->base_create_future;
    auto wakeup = rt::Wakeup::open();
    if (!wakeup) return fail(Error::runtime_error("cannot open a wake-up descriptor: " + wakeup.error().message()));

    std::shared_ptr<LoopQueue> q;
    try {
        q = std::make_shared<LoopQueue>(loop, std::move(*wakeup), plain);
        registry().queues.reserve(registry().queues.size() + 1);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return fetch_error();
    }

    // Loops without add_reader have no descriptor registration to lose: a weak reference tells when they go.
    auto on_gone = native_callable([w = std::weak_ptr<LoopQueue>(q)](std::span<PyObject* const>) -> Result<Object> {
        if (auto alive = w.lock()) alive->forget();
        return none();
    });
    if (!on_gone) return fail(std::move(on_gone.error()));
    if (PyObject* weak = PyWeakref_NewRef(loop, on_gone->get()))
        q->weakref_ = Ref::steal(weak);
    else
        PyErr_Clear();  // a loop that cannot be weakly referenced goes at its registration's end, or stays

    auto reader = native_callable([registration = Registration(q)](std::span<PyObject* const>) -> Result<Object> {
        registration.queue->drain();
        return none();
    });
    if (!reader) return fail(std::move(reader.error()));
    // Registered inside an empty context, so that the reader's handle keeps none of the caller's variables.
    auto empty = vcall((*api)->context_class, {});
    if (!empty) return fail(std::move(empty.error()));
    auto add_reader = Object::steal(PyObject_GetAttr(loop, (*api)->add_reader));
    auto fd = Object::steal(PyLong_FromLong(q->wakeup_.fd()));
    if (!fd) return fetch_error();
    bool registered = false;
    if (add_reader) {
        // A loop without descriptor readers (NotImplementedError) is woken through call_soon_threadsafe.
        auto added = call_method(empty->get(), (*api)->run, {add_reader.get(), fd.get(), reader->get()});
        registered = static_cast<bool>(added);
    }
    if (!registered) PyErr_Clear();
    if (registered) {
        std::lock_guard lock(q->mutex_);
        q->wake_ = Wake::Reader;
    }
    reader = Object();  // the loop holds the only reference now; without a registration it goes unnoticed

    auto& r = registry();
    r.queues.insert_or_assign(loop, q);  // room reserved above
    r.last_loop = loop;
    r.last = q.get();
    return q.get();
}

void LoopQueue::push(std::shared_ptr<LoopQueue> queue, std::unique_ptr<LoopJob> job) {
    // A call that forked ends in the child too, on an interpreter runner: the loop and its caller are the parent's.
    if (queue->generation_ != rt::fork_generation()) return rt::leave_behind(std::move(job));
    bool wake;
    Wake how;
    {
        std::lock_guard lock(queue->mutex_);
        queue->ready_.push_back(std::move(job));
        wake = !queue->wake_pending_;
        queue->wake_pending_ = true;
        how = queue->wake_;
    }
    if (!wake) return;
    if (how == Wake::Reader) {
        queue->wakeup_.signal();
        return;
    }
    auto gil = Gil::acquire();
    if (!gil) return;  // the interpreter is finalising: what is queued stays, its references leaked
    queue->wake_by_call_soon();
}

Result<Object> LoopQueue::create_future(PyObject* loop) const {
    auto api = async_api();
    if (!api) return fail(std::move(api.error()));
    if (!plain_futures_) return call_method(loop, (*api)->create_future, {});
    // Future() rather than Future(loop=loop): `loop` is the running loop, which a future made without one
    // takes, and a keyword call of a class builds a dictionary each time.
    PyObject* future = PyObject_CallNoArgs((*api)->future_class);
    if (!future) return fetch_error();
    return Object::steal(future);
}

void LoopQueue::track(PyObject* future, rt::TaskHandle task, std::shared_ptr<rt::Caller> caller) {
    tracked_.insert_or_assign(future,
                              Tracked{Ref::borrow(future), std::move(task), std::move(caller), nullptr, Ref(), 0});
}

void LoopQueue::give_up(PyObject* future) {
    auto it = tracked_.find(future);
    if (it != tracked_.end() && it->second.caller) it->second.caller->give_up();
}

std::optional<LoopQueue::Tracked> LoopQueue::untrack(PyObject* future) {
    auto it = tracked_.find(future);
    if (it == tracked_.end()) return std::nullopt;
    auto node = tracked_.extract(it);
    return std::move(node.mapped());
}

std::unique_ptr<AsyncCall> LoopQueue::hold(PyObject* future, std::unique_ptr<AsyncCall> call, Object awaiting,
                                           long long cancels) {
    auto it = tracked_.find(future);
    if (it == tracked_.end()) return call;
    it->second.delivering = std::move(call);
    it->second.awaiting = Ref(std::move(awaiting));
    it->second.cancels = cancels;
    return nullptr;
}

void LoopQueue::drain() {
    wakeup_.clear();  // before the batch is taken: a push after this point signals again
    std::vector<std::unique_ptr<LoopJob>> batch = std::move(spare_);
    {
        std::lock_guard lock(mutex_);
        batch.swap(ready_);
        wake_pending_ = false;
    }
    for (auto& job : batch) {
        try {
            job->run(job);
            job.reset();
        } catch (...) {
            pass_thread_exit();
            report_fault(fault_text(std::current_exception()));
        }
    }
    batch.clear();
    if (batch.capacity() > spare_.capacity()) spare_ = std::move(batch);
}

// Owned by a drain scheduled with call_soon_threadsafe. A loop that closes drops its scheduled callbacks
// unrun: the wake-up is then lost, and what is queued must be handed to the loop again (which refuses).
struct ScheduledDrain {
    ScheduledDrain(std::shared_ptr<LoopQueue> q, std::shared_ptr<bool> armed) noexcept
        : queue(std::move(q)), armed(std::move(armed)) {}
    ScheduledDrain(ScheduledDrain&&) noexcept = default;
    ScheduledDrain& operator=(ScheduledDrain&&) = delete;
    ~ScheduledDrain() {
        if (queue && armed && *armed) queue->drain_dropped();
    }
    std::shared_ptr<LoopQueue> queue;
    std::shared_ptr<bool> armed;  // false once run, or once the loop refused it
};

Result<Object> LoopQueue::drain_callable(std::shared_ptr<LoopQueue> queue, std::shared_ptr<bool> armed) {
    return native_callable(
        [d = ScheduledDrain(std::move(queue), std::move(armed))](std::span<PyObject* const>) -> Result<Object> {
            *d.armed = false;
            d.queue->drain();
            return none();
        });
}

void LoopQueue::drain_dropped() {
    {
        std::lock_guard lock(mutex_);
        if (ready_.empty()) {
            wake_pending_ = false;
            return;
        }
    }
    if (shutting_down()) return;
    KeepRaised keep;
    wake_by_call_soon();
}

void LoopQueue::wake_by_call_soon() {
    for (;;) {
        Object loop;
        {
            std::lock_guard lock(mutex_);
            if (ready_.empty()) {
                wake_pending_ = false;
                return;
            }
            loop = Object::borrow(ready_.front()->loop());
        }
        if (!loop && weakref_) {
            // A job that holds no loop (a cancellation) finds it through the weak reference.
            auto referent = vcall(weakref_.get(), {});
            if (referent && referent->get() != Py_None) loop = std::move(*referent);
            PyErr_Clear();
        }
        if (!loop) {
            // The loop is gone: a job without one has nothing to report and goes unrun.
            std::unique_ptr<LoopJob> job;
            {
                std::lock_guard lock(mutex_);
                if (!ready_.empty()) {
                    job = std::move(ready_.front());
                    ready_.erase(ready_.begin());
                }
            }
            continue;
        }
        auto api = async_api();
        auto armed = std::make_shared<bool>(true);
        Result<Object> scheduled =
            api ? drain_callable(shared_from_this(), armed) : Result<Object>(fail(std::move(api.error())));
        if (scheduled) {
            Object drain = std::move(*scheduled);
            scheduled = call_method(loop.get(), (*api)->call_soon_threadsafe, {drain.get()});
            if (!scheduled) *armed = false;  // refused: dropped here, and handled below
        }
        if (scheduled) return;  // the drain takes all that is queued by then
        // The loop refuses (it is closed): the oldest job takes the error, the others try again.
        std::unique_ptr<LoopJob> job;
        {
            std::lock_guard lock(mutex_);
            if (ready_.empty()) {
                wake_pending_ = false;
                return;
            }
            job = std::move(ready_.front());
            ready_.erase(ready_.begin());
        }
        job->refused(std::move(scheduled.error()));
        job.reset();
    }
}

void LoopQueue::registration_gone() {
    bool queued;
    {
        std::lock_guard lock(mutex_);
        if (wake_ != Wake::Reader) return;  // never registered
        wake_ = Wake::CallSoon;
        queued = !ready_.empty();
        wake_pending_ = queued;  // a signal sent to the descriptor reaches nobody now
    }
    KeepRaised keep;
    forget();
    if (queued && !shutting_down()) wake_by_call_soon();
}

void LoopQueue::forget() {
    auto& r = registry();
    std::shared_ptr<LoopQueue> self;  // released last: it may be the last owner
    auto it = r.queues.find(key_);
    if (it != r.queues.end() && it->second.get() == this) {
        self = std::move(it->second);
        r.queues.erase(it);
    }
    r.last_loop = nullptr;
    r.last = nullptr;
    // Calls of a gone loop are never cancelled from it again: their tasks run on, their futures go.
    auto tracked = std::move(tracked_);
    tracked_.clear();
    tracked.clear();
}

}  // namespace py::async_detail
