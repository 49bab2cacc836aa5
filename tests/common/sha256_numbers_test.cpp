#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/json_writer.hpp"
#include "common/numbers.hpp"
#include "common/sha256.hpp"

namespace tolvane {
namespace {

TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input.substr(0, 10);
  }
}

// Digests taken on many threads at once, interleaved with texts of other lengths, are the same
// as taken alone, and the raw digest matches the text.
TEST(Sha256Test, ThreadsHashingAtOnceGetTheSameDigests) {
  const std::vector<std::string> inputs = {"", "abc", std::string(5000, 'x'), std::string("\0\xff", 2)};
  std::vector<std::string> alone;
  for (const auto& input : inputs) alone.push_back(sha256_hex(input));
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 500; ++round) {
        const std::size_t i = static_cast<std::size_t>(round + t) % inputs.size();
        if (sha256_hex(inputs[i]) != alone[i]) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  const Sha256Digest raw = sha256_digest("abc");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : raw) hex += {kHex[byte >> 4], kHex[byte & 0xF]};
  EXPECT_EQ(hex, alone[1]);
}

// The per-thread table of recent digests answers exactly what hashing the bytes answers:
// for repeats, for texts that differ only in their last byte, for more texts than the table
// has slots, for texts too long to keep, and after enough large texts to empty the table.
// Several threads run the same sequence at once, each with its own table.
TEST(Sha256Test, RecentDigestsAreTheDigestsOfTheBytes) {
  std::vector<std::string> sequence = {"", "abc", "abc", "abd", "", std::string(300 * 1024, 't')};
  for (int i = 0; i < 2000; ++i) sequence.push_back("message " + std::to_string(i % 700));
  const std::size_t first_large = sequence.size();
  for (int i = 0; i < 30; ++i) {
    sequence.push_back(std::string(200 * 1024, static_cast<char>('a' + i % 3)) +
                       std::to_string(i));
  }
  for (std::size_t i = 0; i < 30; ++i) {
    sequence.push_back(sequence[6 + i]);
    sequence.push_back(sequence[first_large + i]);
  }
  sequence.push_back("abc");
  std::vector<std::string> expected;
  for (const auto& text : sequence) expected.push_back(sha256_hex(text));
  ASSERT_EQ(expected[1], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < sequence.size(); ++i) {
        if (sha256_hex_recent(sequence[i]) != expected[i]) ++mismatches[t];
        // The appending form adds the same digest after what the text already holds.
        std::string out = "key|";
        append_sha256_hex_recent(out, sequence[i]);
        if (out != "key|" + expected[i]) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// Service threads may still be hashing while the process exits and OpenSSL's exit clean-up
// runs; that must end with the exit code, never a crash.
TEST(Sha256Test, HashingThreadsSurviveProcessExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 10; ++run) {
    EXPECT_EXIT(
        {
          const std::string text(3000, 'q');
          for (int t = 0; t < 4; ++t) {
            std::thread([&text] {
              for (;;) {
                if (sha256_hex(text).size() != 64 || sha256_digest(text) == Sha256Digest{}) {
                  std::abort();
                }
              }
            }).detach();
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "run " << run;
  }
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(NumbersTest, JsonToU64) {
  struct Case {
    const char* json;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"42", 42},
      {"18446744073709551615", kMax},
      {"-1", 0},
      {"-9223372036854775808", 0},
      {"3.99", 3},
      {"-0.5", 0},
      {"-1e300", 0},
      {"1e300", kMax},
      {"1.8446744073709552e19", kMax},  // 2^64 as a float does not fit
      {"1e19", 10000000000000000000ull},
      {"null", 0},
      {"\"12\"", 0},
      {"true", 0},
      {"[1]", 0},
      {"{\"a\":1}", 0},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.json);
    ASSERT_TRUE(value.ok()) << c.json;
    EXPECT_EQ(json_to_u64(*value), c.expected) << c.json;
    EXPECT_EQ(json_to_u64(&*value), c.expected) << c.json;
  }
  EXPECT_EQ(json_to_u64(nullptr), 0u);
}

TEST(NumbersTest, SaturatingConversions) {
  EXPECT_EQ(saturating_u64_from_double(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(saturating_u64_from_double(std::numeric_limits<double>::infinity()), kMax);
  EXPECT_EQ(saturating_u64_from_double(-std::numeric_limits<double>::infinity()), 0u);
  EXPECT_EQ(saturating_u64_from_double(9007199254740993.0), 9007199254740992u);
  EXPECT_EQ(saturating_u64_from_double(18446744073709549568.0), 18446744073709549568u);

  EXPECT_EQ(saturating_u32(5), 5u);
  EXPECT_EQ(saturating_u32(0xFFFFFFFFull), 0xFFFFFFFFu);
  EXPECT_EQ(saturating_u32(0x100000000ull), 0xFFFFFFFFu);

  EXPECT_EQ(saturating_add_u64(1, 2), 3u);
  EXPECT_EQ(saturating_add_u64(kMax - 1, 1), kMax);
  EXPECT_EQ(saturating_add_u64(kMax, kMax), kMax);
  EXPECT_EQ(saturating_sub_u64(3, 5), 0u);
  EXPECT_EQ(saturating_sub_u64(5, 3), 2u);
}

}  // namespace
}  // namespace tolvane
