// A test fixture with its own io_context: run() takes an awaitable to its end
// and returns its result.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace cvsb::test_support {

class IoContextTest : public ::testing::Test {
protected:
    template <class T>
    T run(boost::asio::awaitable<T> a) {
        auto fut = boost::asio::co_spawn(ioc_, std::move(a), boost::asio::use_future);
        ioc_.restart();
        ioc_.run();
        return fut.get();
    }
    boost::asio::io_context ioc_;
};

}  // namespace cvsb::test_support
