// Builders for the archive tests: model descriptions, coded data and whole
// archives assembled field by field, so that a test shows which byte it means.
#ifndef VESK_TESTS_ARCHIVE_BUILDER_H
#define VESK_TESTS_ARCHIVE_BUILDER_H

#include <algorithm>
#include <string>
#include <vector>

#include "libvesk/builtin/models.h"
#include "libvesk/coder.h"
#include "libvesk/format.h"
#include "libvesk/vm.h"
#include "support/testutil.h"

namespace vesktest {

// A model description in stream form: hsize, hh, hm, ph, pm, n, the component
// records, COMP END, the context program and its END byte.
struct Description {
  int hh = 3, hm = 3, ph = 0, pm = 0;
  std::vector<Bytes> components;  // each record: type byte, then parameters
  Bytes hcomp;                    // instructions, without the END byte
  int n = -1;                     // the count written; -1: the number of records

  Description& sizes(int h, int m, int p, int q) {
    hh = h, hm = m, ph = p, pm = q;
    return *this;
  }
  Description& comp(const Bytes& record) {
    components.push_back(record);
    return *this;
  }
  // Records back to back, each as long as its type's record (valid type
  // codes only).
  Description& records(const Bytes& flat) {
    for (size_t at = 0; at < flat.size();) {
      const size_t size = size_t(libvesk::COMPSIZE[flat[at]]);
      comp(Bytes(flat.begin() + long(at), flat.begin() + long(std::min(at + size, flat.size()))));
      at += size == 0 ? flat.size() : size;
    }
    return *this;
  }
  // The count written in place of the number of records, for a description
  // whose n and records disagree (what a reader must refuse).
  Description& count(int written) {
    n = written;
    return *this;
  }
  Description& program(const Bytes& code) {
    hcomp = code;
    return *this;
  }
  Bytes bytes() const {
    Bytes body = {(unsigned char)hh, (unsigned char)hm, (unsigned char)ph, (unsigned char)pm,
                  (unsigned char)(n >= 0 ? n : int(components.size()))};
    for (const Bytes& r : components) body.insert(body.end(), r.begin(), r.end());
    body.push_back(0);  // COMP END
    body.insert(body.end(), hcomp.begin(), hcomp.end());
    body.push_back(0);  // HCOMP END
    // hsize in front of the body (built in place: GCC 12 misreads an insert
    // into a two-element vector as an overflow).
    body.insert(body.begin(), 2, 0);
    body[0] = (unsigned char)((body.size() - 2) & 255);
    body[1] = (unsigned char)((body.size() - 2) >> 8);
    return body;
  }
};

// A context program that gives components first .. first+orders-1 the hashes of
// the last 1 .. orders bytes: c counts the bytes, m keeps them, b walks back.
inline Bytes orderHashProgram(int first, int orders) {
  Bytes code = {17, 104, 74,
                4,  95,  (unsigned char)first};  // inc c; mov mc,a; mov b,c; clr a; mov d,first
  for (int i = 0; i < orders; ++i) {
    code.push_back(59);   // hashm
    code.push_back(112);  // mov hd,a
    code.push_back(10);   // dec b
    code.push_back(25);   // inc d
  }
  code.push_back(56);  // halt
  return code;
}

inline Bytes builtinDescription(int level) {
  const char* d = libvesk::builtinModel(level);
  return Bytes(d, d + libvesk::descriptionSize(d));
}

// Codes decoded bytes the way a block's coding run does, one segment at a time:
// the model starts fresh at construction and carries on across segments.
class CodedRun {
 public:
  explicit CodedRun(const Bytes& description) : enc(z) {
    Bytes padded = description;
    padded.resize(padded.size() + 512);  // the reader trusts the memory it reads
    libvesk::MemoryReader r(reinterpret_cast<const char*>(padded.data()));
    z.read(&r);
    enc.out = &w;
    enc.pr.init();
  }
  // The coded data of one segment: its decoded bytes, then the end code.
  Bytes segment(const Bytes& decoded) {
    w.bytes.clear();
    for (unsigned char c : decoded) enc.encodeByte(c);
    enc.encodeByte(-1);
    return w.bytes;
  }

 private:
  libvesk::VESKL z;
  libvesk::Encoder enc;
  VectorWriter w;
};

// An archive, field by field.
class ArchiveBuilder {
 public:
  ArchiveBuilder& raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  ArchiveBuilder& byte(int c) { return raw({(unsigned char)c}); }
  ArchiveBuilder& tag() {
    return raw(Bytes(libvesk::LOCATOR_TAG, libvesk::LOCATOR_TAG + libvesk::LOCATOR_TAG_SIZE));
  }
  ArchiveBuilder& magic() { return raw(toBytes("vSK")); }
  ArchiveBuilder& formatLevel(int c = libvesk::FORMAT_LEVEL) { return byte(c); }
  ArchiveBuilder& machineType(int c = libvesk::MACHINE_TYPE) { return byte(c); }
  ArchiveBuilder& description(const Bytes& d) { return raw(d); }
  // magic, format level, machine type and the description.
  ArchiveBuilder& blockHeader(const Bytes& d) {
    return magic().formatLevel().machineType().description(d);
  }
  ArchiveBuilder& segmentStart() { return byte(libvesk::SEGMENT_START); }
  ArchiveBuilder& name(const std::string& s) { return raw(toBytes(s)).byte(0); }
  ArchiveBuilder& comment(const std::string& s) { return raw(toBytes(s)).byte(0); }
  ArchiveBuilder& reserved(int c = 0) { return byte(c); }
  // segment start, name, comment and reserved byte.
  ArchiveBuilder& segmentHeader(const std::string& n = "", const std::string& c = "") {
    return segmentStart().name(n).comment(c).reserved();
  }
  ArchiveBuilder& coded(const Bytes& data) { return raw(data); }
  ArchiveBuilder& endOfSegment() { return raw(Bytes(libvesk::END_OF_SEGMENT_ZEROS, 0)); }
  ArchiveBuilder& noChecksum() { return byte(libvesk::NO_CHECKSUM); }
  ArchiveBuilder& checksum(const Bytes& sha1) { return byte(libvesk::CHECKSUM_FOLLOWS).raw(sha1); }
  ArchiveBuilder& endOfBlock() { return byte(libvesk::END_OF_BLOCK); }

  Bytes bytes;
};

}  // namespace vesktest

#endif  // VESK_TESTS_ARCHIVE_BUILDER_H
