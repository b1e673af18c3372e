// Compresses arbitrary data under an arbitrary model description (and, if
// asked, with an arbitrary post-processing program), reads the archive back
// and checks that the reader returns exactly what the writer was given.
//
// Mutating an archive mostly breaks its coded data at the first bytes, so the
// archive-reader target rarely decodes long streams under unusual models or
// loads unusual post-processing programs. Here the fuzzer chooses the model, the
// program and the data directly, and the coder must keep the writer and the
// reader in step for every one of them:
//   - if writing succeeds, reading must find one block with the segments that
//     were written, their names, comments and trailers;
//   - with no program, each segment must decode to its data exactly, and its
//     checksum must match;
//   - with a program, the output (and any failure of the program) must be what
//     a post-processor fed the written bytes directly gives.
//
// Input layout:
//   byte 0     flags: bit 0 locator tag; bit 1 checksums; bits 2-3 the number of
//              segments minus 1; bit 4 a post-processing program; bit 5 the
//              built-in level-1 model instead of a description
//   then       unless bit 5: a model description (2-byte hsize, hsize bytes),
//              hsize at most MAX_HSIZE
//   then       if bit 4: a length L (1 byte) and L bytes of program
//   the rest   the data, cut into the segments in equal parts
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libvesk/builtin/models.h"
#include "libvesk/format.h"
#include "libvesk/libvesk.h"
#include "libvesk/postprocessor.h"
#include "libvesk/vm.h"

namespace {

constexpr double MEMORY_CAP = 64e6;
constexpr int MAX_HSIZE = 1024;

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "roundtrip_fuzz: %s\n", what);
  std::abort();
}

const char* messageOf(const char* msg) { return msg ? msg : "(null)"; }

struct Input {
  bool tag, checksums, program, builtin;
  int segments;
  std::string description;  // stream form; empty for the built-in model
  std::string code;         // post-processing program: 2-byte length, then the code
  std::vector<std::string> data;
};

bool parse(const uint8_t* p, size_t size, Input& in) {
  if (size < 1) return false;
  const int flags = p[0];
  in.tag = flags & 1;
  in.checksums = flags & 2;
  in.segments = ((flags >> 2) & 3) + 1;
  in.program = flags & 16;
  in.builtin = flags & 32;
  size_t pos = 1;
  if (!in.builtin) {
    if (size - pos < 2) return false;
    const size_t hsize = p[pos] + 256u * p[pos + 1];
    if (hsize > MAX_HSIZE || size - pos < hsize + 2) return false;
    in.description.assign(reinterpret_cast<const char*>(p + pos), hsize + 2);
    pos += hsize + 2;
  }
  if (in.program) {
    if (size - pos < 1) return false;
    const size_t length = p[pos++];
    if (size - pos < length) return false;
    in.code = std::string{char(length), 0};
    in.code.append(reinterpret_cast<const char*>(p + pos), length);
    pos += length;
  }
  const size_t rest = size - pos, part = rest / size_t(in.segments);
  for (int s = 0; s < in.segments; ++s) {
    const size_t n = s + 1 < in.segments ? part : rest - part * size_t(s);
    in.data.emplace_back(reinterpret_cast<const char*>(p + pos), n);
    pos += n;
  }
  return true;
}

// Checks and measures the description the way the reader will, and finds the
// built-in model it equals (0 for none). False: reading it fails, or it needs
// more than the cap.
bool acceptable(const std::string& description, int& builtin) {
  libvesk::VESKL z;
  try {
    libvesk::MemoryReader r(description.data(), description.size());
    z.read(&r);
    if (z.memory() > MEMORY_CAP) return false;
    z.inith();
  } catch (const char*) {
    return false;
  }
  builtin = z.builtin;
  return true;
}

std::string sha1Of(const std::string& s) {
  libvesk::SHA1 h;
  for (char c : s) h.put(c);
  return std::string(h.digest(), 20);
}

// What the reader should output per segment when the written bytes are fed to
// a post-processor directly, and the failure that ends it (null for none).
struct Expected {
  std::vector<std::string> output;
  const char* failure = nullptr;
};

Expected expect(const Input& in, int ph, int pm) {
  Expected e;
  libvesk::PostProcessor pp;
  libvesk::StringWriter out;
  pp.z.output = &out;
  pp.reset(ph, pm);
  try {
    if (in.program) {
      pp.feed(libvesk::POST_PROGRAM);
      for (char c : in.code) pp.feed(c & 255);
    } else {
      pp.feed(0);
    }
    for (const std::string& d : in.data) {
      for (char c : d) pp.feed(c & 255);
      pp.feed(-1);
      e.output.push_back(out.s);
      out.s.clear();
    }
  } catch (const char* msg) {
    e.output.push_back(out.s);
    e.failure = messageOf(msg);
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in;
  if (!parse(data, size, in)) return 0;
  int builtin = 1;
  if (!in.builtin && !acceptable(in.description, builtin)) return 0;
  const char* level1 = libvesk::builtinModel(1);
  const std::string description =
      in.builtin ? std::string(level1, size_t(libvesk::descriptionSize(level1))) : in.description;
  const Expected e = expect(in, description[4] & 255, description[5] & 255);

  // Write. A model or program that fails while coding is rejected here, before
  // anything is read back.
  libvesk::StringWriter archive;
  std::vector<std::string> names;
  try {
    libvesk::Compressor c;
    c.setOutput(&archive);
    if (in.tag) c.writeLocatorTag();
    // The writer reads the description from memory without an end; the zero
    // padding keeps it inside the buffer.
    const std::string padded = description + std::string(512, '\0');
    c.beginBlock(padded.c_str());
    for (int s = 0; s < in.segments; ++s) {
      names.push_back("s" + std::to_string(s));
      c.beginSegment(names.back().c_str(), s ? "more" : nullptr);
      if (s == 0) c.writePostProcessing(in.program ? in.code.c_str() : nullptr);
      libvesk::MemoryReader r(in.data[size_t(s)].data(), in.data[size_t(s)].size());
      c.setInput(&r);
      if (c.compress(-1)) mismatch("compress(-1) stopped before the end of its input");
      // Past a failure of the program the digest does not matter: reading
      // fails before it is compared.
      const std::string digest =
          size_t(s) < e.output.size() ? sha1Of(e.output[size_t(s)]) : std::string(20, '\0');
      c.finishSegment(in.checksums ? digest.c_str() : nullptr);
    }
    c.finishBlock();
  } catch (const char*) {
    return 0;
  }

  // Read back.
  libvesk::MemoryReader r(archive.s.data(), archive.s.size());
  libvesk::StringWriter out;
  libvesk::SHA1 sha1;
  libvesk::Decompressor d;
  d.setInput(&r);
  d.setOutput(&out);
  d.setHasher(&sha1);
  d.setMemoryLimit(MEMORY_CAP);
  const char* failure = nullptr;
  size_t s = 0;
  try {
    if (!d.seekBlock()) mismatch("no block found");
    if (d.builtinModel() != builtin) mismatch("wrong built-in model");
    for (; s < size_t(in.segments); ++s) {
      libvesk::StringWriter name, comment;
      if (!d.nextSegment(&name)) mismatch("segment missing");
      d.readSegmentComment(&comment);
      if (name.s != names[s] || comment.s != (s ? "more" : "")) mismatch("wrong name or comment");
      out.s.clear();
      if (d.decompress(-1)) mismatch("decompress(-1) returned before the end of the segment");
      if (s >= e.output.size() || out.s != e.output[s]) mismatch("wrong output");
      if (!in.program && out.s != in.data[s]) mismatch("data not restored");
      char trailer[21];
      d.readSegmentTrailer(trailer);
      const std::string digest(sha1.digest(), 20);
      if (trailer[0] != (in.checksums ? 1 : 0)) mismatch("wrong trailer");
      if (in.checksums && digest != std::string(trailer + 1, 20)) mismatch("checksum mismatch");
    }
    if (d.nextSegment()) mismatch("extra segment");
    if (d.seekBlock()) mismatch("extra block");
  } catch (const char* msg) {
    failure = messageOf(msg);
  }
  if (!e.failure != !failure || (failure && std::strcmp(failure, e.failure) != 0)) {
    std::fprintf(stderr, "roundtrip_fuzz: read failed with \"%s\", expected \"%s\"\n",
                 failure ? failure : "", e.failure ? e.failure : "");
    std::abort();
  }
  if (failure && (s + 1 != e.output.size() || out.s != e.output[s]))
    mismatch("output before the failure differs");
  return 0;
}
