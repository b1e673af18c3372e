// A program that defines no error() of its own links against the library and
// gets its default: an Error (a std::exception) with the message and its kind
// is thrown, and nothing is printed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "libvesk/libvesk.h"

namespace {

using libvesk::ErrorKind;

// Each row makes one bad call and checks three things together: the text of the exception, its
// kind, and that stderr stayed empty. The rows cover wrong arguments, calls out of order, damaged
// input, a memory limit of 1000 that a level 1 block exceeds, and a direct error(nullptr), which
// gets a fallback text.
TEST(DefaultError, ThrowsAnErrorOfTheMessagesKindAndPrintsNothing) {
  std::string archive = libvesk::compressBuffer("abc", 3, 1);
  std::string damaged = archive;
  // The last byte ends the block, so size() - 2 is the final byte of the checksum. The coded data
  // stays intact, and decoding gets as far as the comparison before it fails.
  damaged[damaged.size() - 2] ^= 1;  // a bit of the stored SHA-1
  struct Case {
    // Two rows capture damaged and archive by reference, so both strings must outlive the table.
    std::function<void()> call;
    const char* message;
    ErrorKind kind;
  } cases[] = {
      {[] { libvesk::compressBuffer("a", 1, libvesk::builtinLevels() + 1); },
       "compression level too high", ErrorKind::USAGE},
      {[] { libvesk::compressBuffer(nullptr, 1, 1); }, "compressBuffer: null data",
       ErrorKind::USAGE},
      {[] { libvesk::Compressor().finishBlock(); }, "Compressor: finishBlock called out of order",
       ErrorKind::USAGE},
      {[&] { libvesk::decompressBuffer(damaged.data(), damaged.size()); }, "checksum mismatch",
       ErrorKind::DATA},
      {[] { libvesk::decompressBuffer("no archive", 10); }, "no archive found", ErrorKind::DATA},
      {[&] { libvesk::decompressBuffer(archive.data(), archive.size(), 1000); },
       "block needs too much memory", ErrorKind::MEMORY},
      {[] { libvesk::error(nullptr); }, "unknown failure", ErrorKind::DATA},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    // Stays false when the call returns normally, which would otherwise go unnoticed.
    bool caught = false;
    try {
      c.call();
    } catch (const std::exception& e) {
      caught = true;
      EXPECT_STREQ(e.what(), c.message);
      // Caught as a plain std::exception, as a caller might do; the cast then proves the dynamic
      // type and gives access to kind().
      const auto* error = dynamic_cast<const libvesk::Error*>(&e);
      ASSERT_NE(error, nullptr) << c.message;
      EXPECT_EQ(int(error->kind()), int(c.kind)) << c.message;
    }
    // Google Test allows one stderr capture at a time, so this one must end before the next row
    // starts its own.
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(caught) << c.message;
    EXPECT_EQ(printed, "") << c.message;
  }
}

// Calls errorKind directly, without throwing. Unrecognised text and null both fall back to DATA.
TEST(DefaultError, SortsTheLibrarysMessagesByKind) {
  struct Case {
    const char* message;
    ErrorKind kind;
  } cases[] = {
      {"Out of memory", ErrorKind::MEMORY},
      {"Array too big", ErrorKind::MEMORY},
      {"block needs too much memory", ErrorKind::MEMORY},
      {"Decompressor: no input set", ErrorKind::USAGE},
      {"MemoryReader over a null pointer", ErrorKind::USAGE},
      {"compression level must be at least 1", ErrorKind::USAGE},
      {"archive corrupted", ErrorKind::DATA},
      {"missing end of segment marker", ErrorKind::DATA},
      {"Out of memory!", ErrorKind::DATA},  // only the exact message is about memory
      {nullptr, ErrorKind::DATA},
  };
  for (const Case& c : cases)
    EXPECT_EQ(int(libvesk::errorKind(c.message)), int(c.kind)) << (c.message ? c.message : "null");
}

// An exception of a caller's stream passes through the library unchanged.
TEST(DefaultError, ACallersStreamErrorPassesThrough) {
  struct FailingReader : libvesk::Reader {
    // IO is a kind that no row above gets from a message, so an error rebuilt from its text would
    // likely show at the kind check.
    int get() override { throw libvesk::Error(ErrorKind::IO, "disk on fire"); }
  } in;
  struct Null : libvesk::Writer {
    void put(int) override {}
  } out;
  try {
    libvesk::compressStream(&in, &out, 1);
    // Reached only if compressStream returns despite the failing read.
    FAIL() << "no exception";
  } catch (const libvesk::Error& e) {
    EXPECT_STREQ(e.what(), "disk on fire");
    EXPECT_EQ(int(e.kind()), int(ErrorKind::IO));
  }
}

}  // namespace
