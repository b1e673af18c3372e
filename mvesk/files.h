// The program's byte streams over stdio, and the decimal text of numbers.
//
// Streams never own their FILE*: the code that opens a file closes it, and
// standard input and output are never closed. get/put use the unlocked
// per-character stdio forms, since each stream is used by one thread; the
// span forms read and write take and give whole spans through stdio.
#ifndef MVESK_FILES_H
#define MVESK_FILES_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "libvesk/libvesk.h"
#include "mvesk/platform.h"  // fileSize, fseek64

using libvesk::StringWriter;

// A plain stream in either direction.
class File : public libvesk::Reader, public libvesk::Writer {
 public:
  explicit File(FILE* f_ = stdin) : f(f_) {}
  int get() override { return getc_unlocked(f); }
  void put(int c) override { putc_unlocked(c, f); }
  void write(const char* buf, size_t size) override { std::fwrite(buf, 1, size, f); }
  FILE* f;
};

// A stream that hashes every byte passing through it.
class FileSHA1 : public libvesk::Reader, public libvesk::Writer {
 public:
  explicit FileSHA1(FILE* f_ = stdin) : f(f_) {}
  int get() override {
    int c = getc_unlocked(f);
    if (c != EOF) sha1.put(c);
    return c;
  }
  // fread gives fewer bytes than asked only at the end or on an error, as
  // read must.
  size_t read(char* buf, size_t size) override {
    const size_t got = std::fread(buf, 1, size, f);
    sha1.write(buf, got);
    return got;
  }
  void put(int c) override {
    sha1.put(c);
    putc_unlocked(c, f);
  }
  FILE* f;
  libvesk::SHA1 sha1;
};

// A stream that counts every byte passing through it, read or written.
class FileCount : public libvesk::Reader, public libvesk::Writer {
 public:
  explicit FileCount(FILE* f_ = stdin) : f(f_) {}
  int get() override {
    int c = getc_unlocked(f);
    if (c != EOF) ++count;
    return c;
  }
  void put(int c) override {
    putc_unlocked(c, f);
    ++count;
  }
  void write(const char* buf, size_t size) override {
    std::fwrite(buf, 1, size, f);
    count += int64_t(size);
  }
  FILE* f;
  int64_t count = 0;
};

// Decimal text of x.
std::string itos(int64_t x);

#endif  // MVESK_FILES_H
