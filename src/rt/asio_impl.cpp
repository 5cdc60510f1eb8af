// The one translation unit that compiles Boost.Asio's non-template code (separate compilation).
#include <boost/asio/impl/src.hpp>
