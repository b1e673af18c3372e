// A program that defines no error() of its own links against the library and
// gets its default: the message is thrown and nothing is printed.
#include <string>

#include <gtest/gtest.h>

#include "libvesk/libvesk.h"

namespace {

TEST(DefaultError, ThrowsTheMessageAndPrintsNothing) {
  testing::internal::CaptureStderr();
  const char* caught = nullptr;
  try {
    libvesk::Compressor c;
    c.beginBlock(4);
  } catch (const char* msg) {
    caught = msg;
  }
  std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_NE(caught, nullptr);
  EXPECT_STREQ(caught, "compression level too high");
  EXPECT_EQ(printed, "");
}

}  // namespace
