// A program that defines no error() of its own links against the library and
// gets its default: the message is thrown and nothing is printed.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "libvesk/libvesk.h"

namespace {

TEST(DefaultError, ThrowsTheMessageAndPrintsNothing) {
  std::string archive = libvesk::compressBuffer("abc", 3, 1);
  archive[archive.size() - 2] ^= 1;  // a bit of the stored SHA-1
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[] { libvesk::compressBuffer("a", 1, 4); }, "compression level too high"},
      {[&] { libvesk::decompressBuffer(archive.data(), archive.size()); }, "checksum mismatch"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const char* caught = nullptr;
    try {
      c.call();
    } catch (const char* msg) {
      caught = msg;
    }
    std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_NE(caught, nullptr) << c.message;
    EXPECT_STREQ(caught, c.message);
    EXPECT_EQ(printed, "") << c.message;
  }
}

}  // namespace
