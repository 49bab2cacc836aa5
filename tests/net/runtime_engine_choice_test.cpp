// Which engine drives a coroutine's request: the io_context's own engine on the runtime and
// on strands of it, however the executor is wrapped (the server's connections run on strands
// of a type-erased executor); none elsewhere, where the client's own thread takes over.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "net/curl_runtime_engine.hpp"

namespace tolvane {
namespace {

namespace asio = boost::asio;

struct ChoiceCase {
  std::string name;
  std::function<asio::any_io_executor(asio::io_context&, asio::thread_pool&)> executor;
  bool runtime_engine;
};

class RuntimeEngineChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(RuntimeEngineChoice, OneEnginePerIoContextWhateverTheWrapping) {
  asio::io_context io;
  asio::io_context other;
  asio::thread_pool pool(1);
  const auto engine = runtime_engine_for(GetParam().executor(io, pool));
  if (!GetParam().runtime_engine) {
    EXPECT_EQ(engine, nullptr);
    pool.join();
    return;
  }
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine, runtime_engine_for(io.get_executor()));
  EXPECT_NE(engine, runtime_engine_for(other.get_executor()));
  pool.join();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeEngineChoice,
    ::testing::Values(
        ChoiceCase{"io_context",
                   [](asio::io_context& io, asio::thread_pool&) {
                     return asio::any_io_executor(io.get_executor());
                   },
                   true},
        ChoiceCase{"strand_of_io_context",
                   [](asio::io_context& io, asio::thread_pool&) {
                     return asio::any_io_executor(asio::make_strand(io.get_executor()));
                   },
                   true},
        ChoiceCase{"strand_of_erased_executor",
                   [](asio::io_context& io, asio::thread_pool&) {
                     return asio::any_io_executor(
                         asio::make_strand(asio::any_io_executor(io.get_executor())));
                   },
                   true},
        ChoiceCase{"thread_pool",
                   [](asio::io_context&, asio::thread_pool& pool) {
                     return asio::any_io_executor(pool.get_executor());
                   },
                   false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
