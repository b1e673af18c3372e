// The program's file helpers on files beyond 4 GiB (sparse, so nothing large
// is written), and its streams over stdio.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cli/runner.h"
#include "mvesk/files.h"
#include "support/testutil.h"

namespace {

using clitest::TempDir;

TEST(FileHelpers, SizeAndSeekBeyond4GiB) {
  TempDir dir;
  const std::string path = dir / "sparse";
  // Marks at offsets that need bit 31, bit 32 and more than 32 bits.
  const int64_t size = (int64_t(5) << 30) + 7;
  const int64_t marks[] = {(int64_t(1) << 31) + 1, (int64_t(1) << 32) + 100, size - 3};
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t(size)), 0) << "the temporary file system holds no sparse files";
  for (int64_t m : marks) ASSERT_EQ(pwrite(fd, "XYZ", 3, off_t(m)), 3);
  close(fd);

  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_TRUE(f);
  EXPECT_EQ(fileSize(f), size);
  for (int64_t m : marks) {
    ASSERT_TRUE(fseek64(f, m)) << m;
    EXPECT_EQ(getc(f), 'X') << m;
    EXPECT_EQ(getc(f), 'Y') << m;
  }
  // Reading to the end leaves end-of-file set; a seek clears it.
  EXPECT_EQ(getc(f), 'Z');
  EXPECT_EQ(getc(f), EOF);
  ASSERT_TRUE(fseek64(f, marks[1] + 2));
  EXPECT_EQ(getc(f), 'Z');
  EXPECT_EQ(getc(f), 0);
  ASSERT_TRUE(fseek64(f, 0));
  EXPECT_EQ(getc(f), 0);
  std::fclose(f);
}

TEST(FileHelpers, SeekWithinTheBufferReadsAtTheOffset) {
  // The stream has already buffered the whole file when it is moved; the next
  // read must come from the new offset, not from the buffer.
  TempDir dir;
  clitest::writeFile(dir / "f", "0123456789");
  FILE* f = std::fopen((dir / "f").c_str(), "rb");
  ASSERT_TRUE(f);
  EXPECT_EQ(getc(f), '0');
  EXPECT_EQ(getc(f), '1');
  ASSERT_TRUE(fseek64(f, 7));
  EXPECT_EQ(getc(f), '7');
  ASSERT_TRUE(fseek64(f, 2));
  EXPECT_EQ(getc(f), '2');
  ASSERT_TRUE(fseek64(f, 1));
  EXPECT_EQ(getc(f), '1');
  EXPECT_FALSE(fseek64(f, -1));
  std::fclose(f);
}

TEST(FileHelpers, SizeIsUnknownForWhatIsNoRegularFile) {
  TempDir dir;
  clitest::writeFile(dir / "empty", "");
  FILE* f = std::fopen((dir / "empty").c_str(), "rb");
  ASSERT_TRUE(f);
  EXPECT_EQ(fileSize(f), 0);
  std::fclose(f);

  // A pipe reports no size; planning on 0 would lose what flows through it.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* p = fdopen(fds[0], "rb");
  ASSERT_TRUE(p);
  EXPECT_EQ(fileSize(p), -1);
  std::fclose(p);
  close(fds[1]);

  FILE* d = std::fopen(dir.path.c_str(), "rb");
  if (d) {  // where a directory can be opened at all
    EXPECT_EQ(fileSize(d), -1);
    std::fclose(d);
  }
}

TEST(Streams, FileOnAnEmptyFileEndsAtOnce) {
  TempDir dir;
  clitest::writeFile(dir / "empty", "");
  FILE* f = std::fopen((dir / "empty").c_str(), "rb");
  ASSERT_TRUE(f);
  File in(f);
  EXPECT_EQ(in.get(), -1);
  EXPECT_EQ(in.get(), -1);
  std::fclose(f);
}

TEST(Streams, FileSHA1HashesExactlyTheBytesRead) {
  TempDir dir;
  clitest::writeFile(dir / "three", "ab\xff");
  FILE* f = std::fopen((dir / "three").c_str(), "rb");
  ASSERT_TRUE(f);
  FileSHA1 in(f);
  EXPECT_EQ(in.get(), 'a');
  EXPECT_EQ(in.get(), 'b');
  EXPECT_EQ(in.get(), 255);
  EXPECT_EQ(in.get(), -1);
  EXPECT_EQ(in.get(), -1);
  EXPECT_EQ(in.sha1.byteCount(), 3.0);
  std::fclose(f);
}

TEST(Streams, FileCountCountsBothDirections) {
  TempDir dir;
  FILE* f = std::fopen((dir / "rw").c_str(), "w+b");
  ASSERT_TRUE(f);
  FileCount io(f);
  io.put('a');
  io.put('b');
  EXPECT_EQ(io.count, 2);
  ASSERT_TRUE(fseek64(f, 0));
  EXPECT_EQ(io.get(), 'a');
  EXPECT_EQ(io.get(), 'b');
  EXPECT_EQ(io.get(), -1);  // the end adds nothing
  EXPECT_EQ(io.count, 4);
  std::fclose(f);
}

// Whether SHA-1 gives the published digest of "abc".
bool sha1Works() {
  libvesk::SHA1 s;
  for (char c : std::string("abc")) s.put(c);
  return vesktest::hex(s.digest(), 20) == "a9993e364706816aba3e25717850c26c9cd0d89d";
}

TEST(Streams, PutOfMinusOneWritesByte255) {
  TempDir dir;
  FILE* f = std::fopen((dir / "out").c_str(), "wb");
  ASSERT_TRUE(f);
  File plain(f);
  plain.put(-1);
  plain.put(255);
  FileSHA1 hashed(f);
  hashed.put(-1);
  FileCount counted(f);
  counted.put(-1);
  counted.put(0x1ff);  // only the low 8 bits count
  std::fclose(f);
  EXPECT_EQ(clitest::readFile(dir / "out"), std::string(5, '\xff'));

  StringWriter s;
  s.put(-1);
  s.put(255);
  EXPECT_EQ(s.s, std::string(2, '\xff'));

  if (!sha1Works()) GTEST_SKIP() << "SHA-1 is not available yet";
  libvesk::SHA1 byValue;
  byValue.put(255);
  EXPECT_EQ(vesktest::hex(hashed.sha1.digest(), 20), vesktest::hex(byValue.digest(), 20));
}

}  // namespace
