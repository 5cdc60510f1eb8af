#pragma once
// Running coroutines to completion from a plain test body.

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace rt::test {

// Runs `task` on a fresh strand of the run time and waits for its result. A task still running after a
// generous bound is a hang, reported as an exception rather than blocking the test binary forever.
template <class T>
T run(Task<T> task, std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(make_strand(), std::move(task), [promise](std::exception_ptr e, auto... v) {
    if (e)
      promise->set_exception(e);
    else
      promise->set_value(std::move(v)...);
  });
  if (future.wait_for(bound) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return future.get();
}

inline void run(Task<void> task, std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto promise = std::make_shared<std::promise<void>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(make_strand(), std::move(task), [promise](std::exception_ptr e) {
    if (e)
      promise->set_exception(e);
    else
      promise->set_value();
  });
  if (future.wait_for(bound) != std::future_status::ready) throw std::runtime_error("task did not finish");
  future.get();
}

}  // namespace rt::test
