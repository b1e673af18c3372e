// Model descriptions: reading one from a stream into the in-memory layout of a
// VESKL object, writing it back, checking its components and estimating the
// memory it needs. None of this allocates anything that grows with the model,
// so an archive's structure can be read whatever tables its blocks claim.
//
// Stream form:  hsize(2) hh hm ph pm n  COMP records  0  HCOMP code  0
//               (hsize counts every byte after its own two)
// Memory form:  header[0 .. cend-1]     the stream bytes up to the COMP END byte
//               header[cend .. hbegin-1] 128 zero bytes (hbegin = cend + 128)
//               header[hbegin .. hend-1] the HCOMP code and its END byte
//               then zeros to the end; header holds hsize + 300 bytes.
// The zero margins keep every relative jump of the machine inside header.
#include <cmath>

#include "libvesk/format.h"
#include "libvesk/vm.h"

namespace libvesk {

int VESKL::read(Reader* in) {
  // Bytes read without an end test land in header as 255 (the low 8 bits of
  // -1). The two length bytes are read in two declarations: as the operands
  // of one sum their order would be the compiler's choice.
  const U8 low = U8(in->get());
  const U8 high = U8(in->get());
  const U8 length[2] = {low, high};
  const int hsize = descriptionSize(length) - 2;
  header.resize(hsize + 300);
  cend = hbegin = hend = 0;
  header[cend++] = U8(hsize & 255);
  header[cend++] = U8(hsize >> 8);
  for (int i = 0; i < 5; ++i) header[cend++] = U8(in->get());

  // COMP: n records, each a type byte and its parameters.
  const int n = header[6];
  for (int i = 0; i < n; ++i) {
    const int t = in->get();
    if (t == -1) error("unexpected end of file");
    header[cend++] = U8(t);
    const int s = COMPSIZE[t];  // 0 for a code that is no component type
    if (s == 0) error("Invalid component type");
    if (cend + s > header.size() - 8) error("COMP list too big");
    for (int j = 1; j < s; ++j) header[cend++] = U8(in->get());
  }
  if ((header[cend++] = U8(in->get())) != 0) error("missing COMP END");
  // The HCOMP END byte must still fit within hsize; otherwise the stored hsize
  // could not match what is kept, and a long COMP list would put the END byte
  // past the end of header.
  if (cend > hsize + 1) error("COMP list longer than hsize");

  // HCOMP: the code up to (not including) its END byte, after the gap.
  hbegin = hend = cend + 128;
  while (hend <= hsize + 128) {
    const int byte = in->get();
    if (byte == -1) error("unexpected end of file");
    header[hend++] = U8(byte);
  }
  if ((header[hend++] = U8(in->get())) != 0) error("missing HCOMP END");
  return cend + hend - hbegin;
}

bool VESKL::write(Writer* out2) {
  if (header.size() <= 6) return false;
  assert(out2 != nullptr);
  assert(cend >= 7 && hbegin >= cend && hend >= hbegin);
  assert(descriptionSize(&header[0]) == cend + hend - hbegin);
  if (header[6] != 0) {
    for (int i = 0; i < cend; ++i) out2->put(header[i]);
  } else {
    // A bare program (as the post-processor holds): its length, then the code.
    const int length = hend - hbegin;
    out2->put(length & 255);
    out2->put(length >> 8);
  }
  for (int i = hbegin; i < hend; ++i) out2->put(header[i]);
  return true;
}

namespace {

// Bytes of a component's tables: every term a power of two times a small
// integer, exact in a double.
double tableMemory(const ComponentTables& t) {
  const auto bytes = [](const TableSize& s, int entry) {
    return s.count == 0 ? 0.0 : std::ldexp(double(s.count), s.bits) * entry;
  };
  return bytes(t.cm, 4) + bytes(t.ht, 1) + bytes(t.a16, 2);
}

}  // namespace

double VESKL::memory() const {
  assert(header.size() >= 7);
  // Both programs' memories (4 bytes per word of h), the description itself
  // and every component's tables, as its type's record gives them.
  double mem = std::ldexp(1.0, header[2] + 2) + std::ldexp(1.0, header[3]) +
               std::ldexp(1.0, header[4] + 2) + std::ldexp(1.0, header[5]) + double(header.size());
  const int n = header[6];
  int cp = 7;
  for (int i = 0; i < n; ++i) {
    assert(cp < cend);
    const U8* rec = &header[cp];
    const ComponentTypeInfo* type = componentType(rec[0]);
    assert(type);  // read() accepts no other code
    mem += tableMemory(type->tables(recordFields(rec)));
    cp += type->size;
  }
  return mem;
}

void VESKL::checkComponents() const {
  assert(header.size() >= 7);
  const int n = header[6];
  if (n == 0) error("n must be 1..255 components");
  int cp = 7;
  for (int i = 0; i < n; ++i) {
    assert(cp < cend);
    const U8* rec = &header[cp];
    const ComponentTypeInfo* type = componentType(rec[0]);
    if (!type) error("unknown component type");  // read() refuses it; a test may not
    if (const char* failed = type->inputs(recordFields(rec), i)) error(failed);
    cp += type->size;
  }
}

}  // namespace libvesk
