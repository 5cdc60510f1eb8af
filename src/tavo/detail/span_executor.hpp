#pragma once
// An executor that enters a trace span around every piece of work it runs, so that everything a named
// connection does, on whichever thread, emits its events inside the connection's span. Without a sink the
// work is handed on unwrapped.

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <memory>
#include <utility>

#include "tavo/trace.hpp"

namespace tavo::jsonrpc::detail {

template <class Inner>
class SpanExecutor {
public:
    SpanExecutor(Inner inner, std::shared_ptr<const trace::Span> span)
        : inner_(std::move(inner)), span_(std::move(span)) {}

    template <class F>
    void execute(F&& f) const {
        if (!trace::active()) {
            boost::asio::execution::execute(inner_, std::forward<F>(f));
            return;
        }
        boost::asio::execution::execute(inner_, [span = span_, f = std::forward<F>(f)]() mutable {
            trace::Entered entered(span.get());
            std::move(f)();
        });
    }

    template <class Property>
        requires boost::asio::can_query_v<const Inner&, const Property&>
    decltype(auto) query(const Property& property) const {
        return boost::asio::query(inner_, property);
    }

    template <class Property>
        requires boost::asio::can_require_v<const Inner&, const Property&>
    auto require(const Property& property) const {
        using Required = std::decay_t<decltype(boost::asio::require(inner_, property))>;
        return SpanExecutor<Required>(boost::asio::require(inner_, property), span_);
    }

    template <class Property>
        requires boost::asio::can_prefer_v<const Inner&, const Property&>
    auto prefer(const Property& property) const {
        using Preferred = std::decay_t<decltype(boost::asio::prefer(inner_, property))>;
        return SpanExecutor<Preferred>(boost::asio::prefer(inner_, property), span_);
    }

    friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.span_ == b.span_;
    }

private:
    Inner inner_;
    std::shared_ptr<const trace::Span> span_;
};

}  // namespace tavo::jsonrpc::detail
