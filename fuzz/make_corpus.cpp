// Writes the seed corpora of the fuzz targets. For decompress_fuzz: small valid
// archives that between them reach every part of the reader (the three
// built-in models, custom models using every component type, post-processing
// programs, several segments and blocks, checksums, locator tags) and a few
// truncated ones. For roundtrip_fuzz: the same models and programs in its input
// layout (see roundtrip_fuzz.cpp). For damage_fuzz: each kind of damage on one,
// two and three files. Usage: make_corpus DIR, normally fuzz/corpus; the files
// go to DIR/decompress_fuzz, DIR/roundtrip_fuzz and DIR/damage_fuzz, which
// must exist. The files are committed; rerun this after a change to the
// format or to the built-in models and commit the result.
//
// Every archive is written through the Compressor, except the few shapes that
// it cannot produce (a block without segments, junk around blocks), which are
// put together from its output.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libvesk/builtin/models.h"
#include "libvesk/format.h"
#include "libvesk/libvesk.h"

namespace libvesk {

[[noreturn]] void error(const char* msg) {
  std::fprintf(stderr, "make_corpus error: %s\n", msg ? msg : "(null)");
  std::exit(1);
}

}  // namespace libvesk

namespace {

typedef std::string Bytes;

// Component type codes and the record of each, as in a model description.
enum { CONST = 1, CM, ICM, MATCH, AVG, MIX2, MIX, ISSE, SSE };

Bytes b(std::initializer_list<int> v) {
  Bytes s;
  for (int c : v) s += char(c);
  return s;
}

// A model description: hsize, hh, hm, ph, pm, n, the records, COMP END, the
// context program and its END byte.
Bytes description(int hh, int hm, int ph, int pm, const std::vector<Bytes>& records,
                  const Bytes& program) {
  Bytes body = b({hh, hm, ph, pm, int(records.size())});
  for (const Bytes& r : records) body += r;
  body += '\0';
  body += program;
  body += '\0';
  return b({int(body.size() & 255), int(body.size() >> 8)}) + body;
}

// Context program: component first+i gets a hash of the last i+1 bytes, for i
// in 0..orders-1. c counts the bytes, m keeps them, b walks back through them.
Bytes orderHashes(int first, int orders) {
  Bytes p = b({17, 104, 74, 4, 95, first});  // inc c; mov mc,a; mov b,c; clr a; mov d,first
  for (int i = 0; i < orders; ++i) p += b({59, 112, 10, 25});  // hashm; mov hd,a; dec b; inc d
  return p + b({56});                                          // halt
}

// Context program with a loop, a long jump over an invalid byte and the
// register file: h[0] = hash of the last 4 bytes, h[1] = the last byte times
// 256 plus the count of bytes seen, h[2] = (h[1] shifted left by 3) xor h[0].
Bytes loopProgram() {
  return b({
      255, 4,   0,  // 0: ljmp 4
      5,            // 3: (invalid, jumped over)
      17,           // 4: inc c
      104,          // 5: mov mc,a
      74,           // 6: mov b,c
      4,            // 7: clr a
      95,  4,       // 8: mov d,4
      59,           // 10: hashm
      10,           // 11: dec b
      26,           // 12: dec d
      55,  1,       // 13: str 1
      67,           // 15: mov a,d
      223, 0,       // 16: eq 0
      7,   1,       // 18: ldr a,1
      47,  244,     // 20: jifnot -12 (to 10)
      112,          // 22: mov hd,a  (d = 0)
      55,  2,       // 23: str 2
      69,           // 25: mov a,mc
      207, 8,       // 26: shl 8
      130,          // 28: add c
      25,           // 29: inc d
      112,          // 30: mov hd,a
      207, 3,       // 31: shl 3
      15,  2,       // 33: ldr b,2
      193,          // 35: xor b
      25,           // 36: inc d
      112,          // 37: mov hd,a
      56,           // 38: halt
  });
}

// The post-processing program that outputs every byte XOR key; at the end of
// a segment (a = 0xFFFFFFFF) it outputs nothing.
Bytes xorProgram(int key) {
  Bytes code = b({239, 255,  // 0: gt 255
                  39, 3,     // 2: jif +3 (to halt)
                  199, key,  // 4: xor key
                  57,        // 6: out
                  56});      // 7: halt
  return b({int(code.size()), 0}) + code;
}

// Delta decoding with the running value in m: the output byte is the input plus
// the previous output. It needs a byte memory (pm) of at least one byte.
Bytes deltaProgram() {
  Bytes code = b({239, 255,  // 0: gt 255
                  39, 3,     // 2: jif +3 (to halt)
                  132,       // 4: add mb
                  57,        // 5: out
                  96,        // 6: mov mb,a
                  56});      // 7: halt
  return b({int(code.size()), 0}) + code;
}

struct Segment {
  std::string name, comment;
  Bytes data;
  bool checksum;
};

enum Transform { PLAIN, XOR_KEY, DELTA };

struct Block {
  Bytes model;  // a description, or "" for built-in level
  int level = 0;
  bool tag = false;
  Bytes program;  // post-processing program, or "" for none
  Transform transform = PLAIN;
  int key = 0;
  std::vector<Segment> segments;
};

Bytes sha1Of(const Bytes& data) {
  libvesk::SHA1 h;
  for (char c : data) h.put(c);
  return Bytes(h.digest(), 20);
}

// Reads an archive back and checks that it holds exactly the given segments,
// each with the checksum it was given, so that no seed is broken by accident.
void verify(const Bytes& bytes, const std::vector<Block>& blocks) {
  libvesk::MemoryReader in(bytes.data(), bytes.size());
  libvesk::StringWriter out;
  libvesk::SHA1 h;
  libvesk::Decompressor d;
  d.setInput(&in);
  d.setOutput(&out);
  d.setHasher(&h);
  for (const Block& bl : blocks) {
    if (!d.seekBlock()) libvesk::error("block missing");
    if (d.builtinModel() != bl.level) libvesk::error("wrong built-in model");
    for (const Segment& s : bl.segments) {
      libvesk::StringWriter name, comment;
      if (!d.nextSegment(&name)) libvesk::error("segment missing");
      d.readSegmentComment(&comment);
      if (name.s != s.name || comment.s != s.comment) libvesk::error("wrong name");
      out.s.clear();
      if (d.decompress(-1)) libvesk::error("segment not ended");
      char trailer[21];
      d.readSegmentTrailer(trailer);
      if (out.s != s.data) libvesk::error("wrong data");
      const Bytes digest(h.digest(), 20);
      if (trailer[0] != s.checksum || (s.checksum && Bytes(trailer + 1, 20) != digest))
        libvesk::error("wrong checksum");
    }
    if (d.nextSegment()) libvesk::error("extra segment");
  }
  if (d.seekBlock()) libvesk::error("extra block");
}

Bytes archive(const std::vector<Block>& blocks) {
  libvesk::StringWriter out;
  libvesk::Compressor c;
  c.setOutput(&out);
  for (const Block& bl : blocks) {
    if (bl.tag) c.writeLocatorTag();
    if (bl.level)
      c.beginBlock(bl.level);
    else
      c.beginBlock(bl.model.c_str());
    unsigned char prev = 0;  // the delta transform runs across segments, as the program does
    for (size_t i = 0; i < bl.segments.size(); ++i) {
      const Segment& s = bl.segments[i];
      c.beginSegment(s.name.c_str(), s.comment.c_str());
      if (i == 0) c.writePostProcessing(bl.program.empty() ? nullptr : bl.program.c_str());
      Bytes coded;
      for (char ch : s.data) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (bl.transform == XOR_KEY) u = static_cast<unsigned char>(u ^ bl.key);
        if (bl.transform == DELTA) {
          unsigned char d = static_cast<unsigned char>(u - prev);
          prev = u;
          u = d;
        }
        coded += char(u);
      }
      libvesk::MemoryReader in(coded.data(), coded.size());
      c.setInput(&in);
      c.compress(-1);
      c.finishSegment(s.checksum ? sha1Of(s.data).c_str() : nullptr);
    }
    c.finishBlock();
  }
  verify(out.s, blocks);
  return out.s;
}

const char* const TEXT =
    "It was the best of times, it was the worst of times, it was the age of wisdom, "
    "it was the age of foolishness, it was the epoch of belief, it was the epoch of "
    "incredulity, it was the season of Light, it was the season of Darkness.\n";

Bytes text(size_t n) {
  Bytes s;
  while (s.size() < n) s += TEXT;
  return s.substr(0, n);
}

Bytes binary(size_t n) {
  Bytes s;
  unsigned x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s += char(i % 16 < 4 ? int(i / 16 & 255) : int(x >> 24));
  }
  return s;
}

Block builtin(int level, bool tag, std::vector<Segment> segments) {
  Block bl;
  bl.level = level;
  bl.tag = tag;
  bl.segments = std::move(segments);
  return bl;
}

Block custom(const Bytes& model, std::vector<Segment> segments) {
  Block bl;
  bl.model = model;
  bl.segments = std::move(segments);
  return bl;
}

// Small custom models, each with small tables, together using every type.
std::vector<std::pair<std::string, Bytes>> customModels() {
  return {
      {"cm", description(0, 4, 0, 0, {b({CM, 8, 20})}, orderHashes(0, 1))},
      {"cm_limits_avg",
       description(2, 4, 0, 0, {b({CM, 6, 1}), b({CM, 9, 255}), b({AVG, 0, 1, 100})},
                   orderHashes(0, 2))},
      {"icm", description(0, 4, 0, 0, {b({ICM, 4})}, orderHashes(0, 1))},
      {"icm_isse_cm_mix2_sse", description(3, 4, 0, 0,
                                           {b({ICM, 4}), b({ISSE, 5, 0}), b({CM, 8, 30}),
                                            b({MIX2, 4, 1, 2, 20, 255}), b({SSE, 4, 3, 20, 30})},
                                           orderHashes(0, 3))},
      {"const_cm_match_mix_sse", description(3, 5, 0, 0,
                                             {b({CONST, 200}), b({CM, 8, 60}), b({MATCH, 8, 10}),
                                              b({MIX, 3, 0, 3, 16, 255}), b({SSE, 3, 3, 32, 255})},
                                             orderHashes(1, 4))},
      {"mix_then_mix2_mask0", description(3, 4, 0, 0,
                                          {b({ICM, 3}), b({ICM, 5}), b({ISSE, 6, 1}),
                                           b({MIX, 0, 0, 3, 8, 0}), b({MIX2, 0, 3, 2, 30, 0})},
                                          orderHashes(0, 3))},
      {"match_alone", description(0, 4, 0, 0, {b({MATCH, 8, 9})},
                                  b({17, 104, 74, 4, 28, 59, 10, 59, 10, 59, 10, 59, 112, 56}))},
      {"const_sse_cm_avg",
       description(2, 4, 0, 0,
                   {b({CONST, 60}), b({SSE, 2, 0, 1, 1}), b({CM, 6, 2}), b({AVG, 1, 2, 200})},
                   orderHashes(1, 2))},
      {"const_alone", description(0, 0, 0, 0, {b({CONST, 90})}, b({56}))},
      // AVG whose inputs come after it: it reads them from the previous bit.
      {"avg_forward", description(2, 4, 0, 0, {b({AVG, 1, 2, 128}), b({CM, 5, 10}), b({ICM, 3})},
                                  orderHashes(1, 2))},
      {"loop_program",
       description(2, 3, 0, 0,
                   {b({ICM, 4}), b({CM, 6, 40}), b({ISSE, 4, 0}), b({MIX, 2, 0, 3, 20, 255})},
                   loopProgram())},
  };
}

// A built-in description with every table cut down to at most 2^6 entries
// (history buffers to 2^10 bytes): the same arrangement of components and the
// same context program, at a fraction of the memory, so that the fuzz target's
// memory cap admits it.
Bytes shrunk(int level) {
  const char* d = libvesk::builtinModel(level);
  Bytes m(d, size_t(libvesk::descriptionSize(d)));
  size_t p = 7;
  for (int i = 0; i < (m[6] & 255); ++i) {
    const int t = m[p] & 255;
    if (t != CONST && t != AVG && (m[p + 1] & 255) > 6) m[p + 1] = 6;
    if (t == MATCH && (m[p + 2] & 255) > 10) m[p + 2] = 10;
    p += size_t(libvesk::COMPSIZE[t]);
  }
  return m;
}

void writeFile(const std::string& dir, const std::string& name, const Bytes& data) {
  if (data.size() >= 4096) {
    std::fprintf(stderr, "make_corpus: %s is %zu bytes, too big for a seed\n", name.c_str(),
                 data.size());
    std::exit(1);
  }
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus DIR\n");
    return 1;
  }
  const std::string dir = std::string(argv[1]) + "/decompress_fuzz";
  const Bytes tag = archive({builtin(1, true, {{"", "", "", false}})}).substr(0, 13);
  int files = 0;
  auto put = [&](const std::string& name, const Bytes& data) {
    writeFile(dir, name, data);
    ++files;
  };

  // The built-in models, with and without tag, names, comments and checksums.
  for (int level = 1; level <= libvesk::BUILTIN_LEVELS; ++level) {
    const std::string l = "level" + std::to_string(level);
    put(l + "_text", archive({builtin(level, false, {{"", "", text(300), false}})}));
    put(l + "_tag_checksum", archive({builtin(level, true, {{"a.txt", "300", text(300), true}})}));
    put(l + "_segments", archive({builtin(level, level == 2,
                                          {{"one", "", text(120), true},
                                           {"", "40+120", text(40), false},
                                           {"empty", "", "", true},
                                           {"bin", "", binary(150), true}})}));
  }
  for (int level = 2; level <= libvesk::BUILTIN_LEVELS; ++level)
    put("shrunk_level" + std::to_string(level),
        archive(
            {custom(shrunk(level), {{"t", "", text(300), true}, {"b", "", binary(100), true}})}));
  put("level1_empty", archive({builtin(1, false, {{"", "", "", false}})}));
  put("level1_one_byte", archive({builtin(1, false, {{"x", "", "x", true}})}));
  put("level1_repetitive", archive({builtin(1, false, {{"", "", Bytes(2000, 'a'), true}})}));
  put("blocks_three", archive({builtin(1, true, {{"a", "", text(100), true}}),
                               builtin(2, false, {{"b", "", text(60), false}, {"c", "", "", true}}),
                               builtin(3, true, {{"", "", binary(80), true}})}));

  // Custom models, each on a text and on binary data in two segments.
  for (const auto& m : customModels()) {
    put("model_" + m.first,
        archive({custom(m.second, {{"t", "", text(400), true}, {"b", "", binary(200), false}})}));
  }

  // Post-processing programs.
  {
    Block bl = builtin(
        1, false, {{"x", "", text(200), true}, {"y", "", "", true}, {"z", "", text(50), true}});
    bl.program = xorProgram(0x5A);
    bl.transform = XOR_KEY;
    bl.key = 0x5A;
    put("post_xor", archive({bl}));
    Block d =
        custom(description(1, 3, 0, 2, {b({CM, 8, 30}), b({ICM, 4}), b({MIX2, 2, 0, 1, 16, 255})},
                           orderHashes(0, 2)),
               {{"d", "", binary(300), true}, {"e", "", text(100), true}});
    d.program = deltaProgram();
    d.transform = DELTA;
    put("post_delta", archive({d}));
  }

  // Shapes the Compressor does not write: a block without segments, junk
  // before a tagged block, blocks back to back without tags, junk after.
  {
    const Bytes one = archive({builtin(1, false, {{"", "", text(50), false}})});
    put("no_segments", Bytes("vSK\x01\x01", 5) + one.substr(5, 28) + "\xff");
    put("junk_around", "some junk before" + tag + one + "and after");
    put("back_to_back", one + archive({builtin(1, false, {{"", "", binary(40), true}})}) + one);
  }

  // The fuzz target skips segments when the input ends in 0xF0..0xFE (0xFE:
  // from segment 0 on, 0xFD: segment 1, ...; the rest of a block is skipped
  // with it), so these walk the skipping states of the reader.
  {
    const Bytes segments = archive({builtin(
        1, false,
        {{"one", "", text(120), true}, {"two", "", text(40), false}, {"", "", "", true}})});
    put("skip_first", segments + "\xfe");
    put("skip_second", segments + "\xfd");
    put("skip_block", archive({builtin(1, true, {{"a", "", text(100), true}}),
                               custom(customModels()[3].second,
                                      {{"b", "", text(60), false}, {"c", "", "", true}}),
                               builtin(1, false, {{"", "", binary(80), true}})}) +
                          "\xfd");
  }

  // Truncated archives: cut in the header, the description, the segment
  // header, the coded data, the marker and the checksum.
  {
    const Bytes full = archive({builtin(1, true, {{"name", "comment", text(100), true}})});
    const size_t cuts[] = {10,
                           15,
                           20,
                           40,
                           50,
                           60,
                           80,
                           full.size() - 26,
                           full.size() - 22,
                           full.size() - 10,
                           full.size() - 1};
    for (size_t cut : cuts) put("truncated_" + std::to_string(cut), full.substr(0, cut));
  }
  std::printf("wrote %d files to %s\n", files, dir.c_str());

  // Round trips: flags, description, program, data.
  const std::string rdir = std::string(argv[1]) + "/roundtrip_fuzz";
  int rfiles = 0;
  auto rput = [&](const std::string& name, int flags, const Bytes& model, const Bytes& program,
                  const Bytes& data) {
    Bytes in(1, char(flags));
    in += model;
    if (!program.empty()) in += char(program.size() - 2) + program.substr(2);
    writeFile(rdir, name, in + data);
    ++rfiles;
  };
  const int TAG = 1, CHECKSUMS = 2, PROGRAM = 16, LEVEL1 = 32;
  auto segments = [](int n) { return (n - 1) << 2; };
  rput("level1", LEVEL1 | CHECKSUMS | segments(2), "", "", text(200));
  rput("level1_xor", LEVEL1 | PROGRAM | segments(3), "", xorProgram(0x21), text(150));
  rput("delta", PROGRAM | CHECKSUMS | TAG | segments(2),
       description(1, 3, 0, 2, {b({CM, 8, 30}), b({ICM, 4})}, orderHashes(0, 2)), deltaProgram(),
       binary(200));
  for (int k = 2; k <= libvesk::BUILTIN_LEVELS; ++k)
    rput("shrunk_level" + std::to_string(k), CHECKSUMS | segments(k), shrunk(k), "", text(300));
  int i = 0;
  for (const auto& m : customModels()) {
    rput("model_" + m.first, segments(i % 4 + 1) | (i % 2 ? CHECKSUMS : 0), m.second, "",
         text(100) + binary(100));
    ++i;
  }
  std::printf("wrote %d files to %s\n", rfiles, rdir.c_str());

  // Damage: the kind and number of files, the blocksize, where, the bit, data
  // (see damage_fuzz.cpp). With blocksize 304 the 1200 bytes make four blocks;
  // near a block's start, offsets 0-12 are its tag, 13-15 its magic, 18-19
  // hsize.
  const std::string ddir = std::string(argv[1]) + "/damage_fuzz";
  int dfiles = 0;
  enum { FLIP, FLIP_NEAR_START, CUT, REMOVE, SWAP };
  auto dput = [&](const std::string& name, int kind, int files, int where, int bit, int block) {
    Bytes in = b({kind + 5 * (files - 1), 18, where & 255, where >> 8, block * 8 + bit});
    writeFile(ddir, name, in + text(1200));
    ++dfiles;
  };
  dput("flip_coded_data", FLIP, 1, 500, 3, 0);
  dput("flip_tag_first", FLIP_NEAR_START, 1, 5, 0, 0);
  dput("flip_tag_middle", FLIP_NEAR_START, 1, 4, 5, 2);
  dput("flip_tag_last", FLIP_NEAR_START, 2, 12, 7, 3);
  dput("flip_magic_middle", FLIP_NEAR_START, 3, 14, 1, 1);
  dput("flip_hsize_last", FLIP_NEAR_START, 1, 18, 2, 3);
  dput("flip_comment", FLIP_NEAR_START, 1, 51, 0, 2);
  dput("cut_coded_data", CUT, 1, 700, 0, 0);
  dput("cut_trailer", CUT, 2, 1000, 0, 0);
  for (int k = 0; k < 4; ++k) dput("remove_" + std::to_string(k + 1), REMOVE, 1 + k % 3, k, 0, 0);
  for (int k = 0; k < 3; ++k) dput("swap_" + std::to_string(k + 1), SWAP, 1 + k % 3, k, 0, 0);
  std::printf("wrote %d files to %s\n", dfiles, ddir.c_str());
  return 0;
}
