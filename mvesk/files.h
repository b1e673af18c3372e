// The program's byte streams over stdio, and the decimal text of numbers.
//
// Streams never own their FILE*: the code that opens a file closes it, and
// standard input and output are never closed. get/put use the unlocked
// per-character stdio forms, since each stream is used by one thread.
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
  FILE* f;
  int64_t count = 0;
};

// Decimal text of x.
std::string itos(int64_t x);

#endif  // MVESK_FILES_H
