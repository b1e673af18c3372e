// The Predictor: building the components of a block and the generic
// prediction and training loops.
//
// State between bits:
//   c8      1, then the bits of the current byte behind a leading 1 (2..255).
//   hmap4   the node of the current nibble's binary tree in its low 4 bits
//           (1, 1b, 1bb, 1bbb); during the second nibble bits 4..8 hold the
//           first nibble behind its own leading 1. Both are 1 at a byte
//           boundary.
//   p[i]    component i's latest prediction, stretched (-2048..2047).
//   comp[i] what predict() chose for update() to train (cxt, c, ...).
//   z.h     the contexts that the HCOMP program computed after the last byte;
//           all 0 at the start of a block.
//
// The components' fields by type:
//   CONST  none: p[i] is fixed by init.
//   CM     cm: 2^sizebits counters; limit: 4 x the limit parameter; cxt: the
//          counter in use.
//   ICM    ht: buckets of bit-history states; cm: a probability per state
//          (scaled by 2^23); c: the current bucket; cxt: the state in use.
//   MATCH  ht: history buffer; cm: pointer table; limit: bits coded; a: match
//          length 0..255; b: distance back to the predicted byte; c: the
//          predicted bit; cxt: 2048 / a.
//   AVG    none.
//   MIX2   a16: 2^sizebits weights; c: 2^sizebits; cxt: the weight in use.
//   MIX    cm: 2^sizebits rows of m weights, stride weights apart (m in the
//          generic code; the specialised code pads a row, mixerRowStride);
//          c: 2^sizebits; cxt: first weight of the row in use.
//   ISSE   ht as ICM; cm: 256 weight pairs; c: current bucket; cxt: state.
//   SSE    cm: 32 x 2^sizebits counters; limit: 4 x the limit parameter;
//          cxt: the entry to train.
//
// Invariants of a block: init accepted the description, so every component's
// inputs come before it, every array has the size its record implies, and the
// record walk of n records ends on the COMP END byte.
#include "libvesk/predictor.h"

#include "libvesk/binding.h"
#include "libvesk/builtin/paths.h"
#include "libvesk/builtin/specialised.h"
#include "libvesk/components.h"
#include "libvesk/format.h"

namespace libvesk {

void Component::reset() {
  limit = cxt = a = b = c = stride = 0;
  cm.resize(0);
  ht.resize(0);
  a16.resize(0);
}

Predictor::Predictor(VESKL& vm) : c8(1), hmap4(1), p(), z(vm) {
  for (int i = 0; i < 1024; ++i) dt[i] = (131072 / (i * 2 + 3)) * 2;
}

void Predictor::init() {
  // Every check comes before the first table is allocated.
  z.checkComponents();
  z.inith();
  path = specialisedCode() ? z.builtin : 0;
  wide = wideVectorCode();
  for (int& x : p) x = 0;
  for (Component& cr : comp) cr.reset();

  const int n = z.header[6];
  int cp = 7;
  for (int i = 0; i < n; ++i) {
    assert(cp < z.cend);
    const U8* r = &z.header[cp];
    const ComponentTypeInfo* type = componentType(r[0]);
    if (!type) error("unknown component type");
    Component& cr = comp[i];
    // The tables, as the type's record sizes them (a MIX row padded for the
    // specialised code), then their first values.
    ComponentTables t = type->tables(recordFields(r));
    if (type->code == MIX) {
      cr.stride = mixerRowStride(r[3], path != 0);
      t.cm.count = cr.stride;
    }
    cr.cm.resize(t.cm.count, t.cm.bits);
    cr.ht.resize(t.ht.count, t.ht.bits);
    cr.a16.resize(t.a16.count, t.a16.bits);
    switch (type->code) {
      case NONE: break;  // componentType() gives no record for it
      case CONST: p[i] = (r[1] - 128) * 4; break;
      case CM:
        for (U32& e : cr.cm) e = 0x80000000u;
        cr.limit = r[2] * 4;
        break;
      case ICM:
        for (int s = 0; s < 256; ++s) cr.cm[s] = U32(tables.st.initial_probability(s));
        break;
      case MATCH: break;  // no match, empty history
      case AVG: break;
      case MIX2:
        cr.c = 1 << r[1];  // the resize refused sizebits that would not fit
        for (U16& w : cr.a16) w = 32768;
        break;
      case MIX: {
        cr.c = 1 << r[1];
        // Read once: r may alias the table as the loop stores into it.
        const U32 first = U32(65536 / r[3]);
        for (U32& w : cr.cm) w = first;
        break;
      }
      case ISSE:
        for (int s = 0; s < 256; ++s) {
          cr.cm[s * 2] = 32768;
          const int bias = tables.stretch(tables.st.initial_probability(s) / 256) * 1024;
          cr.cm[s * 2 + 1] = U32(clamp19(bias));
        }
        break;
      case SSE:
        for (int e = 0; e < cr.cm.size(); ++e)
          cr.cm[e] = U32(tables.squash((e & 31) * 64 - 992)) << 17 | r[3];
        cr.limit = r[4] * 4;
        break;
    }
    cp += type->size;
  }
}

// The specialised bodies are large; keeping them out of predict() and
// update() keeps those two small for the generic path, which is what calls
// them in practice (the built-in models' blocks run through the fused loops
// of the coder).
namespace {

VESK_NOINLINE int predictSpecialised(Predictor& pr) {
  return withLevel(pr.path, [&pr](auto level) { return predictAs<decltype(level)::value>(pr); });
}

VESK_NOINLINE void updateSpecialised(Predictor& pr, int y) {
  withLevel(pr.path, [&pr, y](auto level) { updateAs<decltype(level)::value>(pr, y); });
}

}  // namespace

int Predictor::predict() { return path == 0 ? predictGeneric() : predictSpecialised(*this); }

void Predictor::update(int y) {
  if (path == 0)
    updateGeneric(y);
  else
    updateSpecialised(*this, y);
}

int Predictor::predictGeneric() {
  assert(c8 >= 1 && c8 <= 255);
  const int n = z.header[6];
  assert(n >= 1);
  const Contexts h(z.h);
  const bool lookup = nibbleStart(c8);
  const U8* r = &z.header[7];
  for (int i = 0; i < n; ++i) {
    const RecordBytes rec{r};
    const bool known = withComponentType(r[0], [&](auto type) {
      predictComponent<decltype(type)::value>(*this, rec, i, h, c8, hmap4, lookup);
    });
    if (!known) error("component predict not implemented");
    r += COMPSIZE[r[0]];
  }
  assert(r[0] == 0);
  return tables.squash(p[n - 1]);
}

void Predictor::updateGeneric(int y) {
  assert(y == 0 || y == 1);
  assert(c8 >= 1 && c8 <= 255);
  assert(hmap4 >= 1 && hmap4 <= 511);
  const int n = z.header[6];
  assert(n >= 1);
  const Contexts h(z.h);
  const U8* r = &z.header[7];
  for (int i = 0; i < n; ++i) {
    const RecordBytes rec{r};
    const bool known = withComponentType(r[0], [&](auto type) {
      updateComponent<decltype(type)::value>(*this, rec, i, h, hmap4, y);
    });
    assert(known && "component type outside 1..9");
    (void)known;
    r += COMPSIZE[r[0]];
  }
  assert(r[0] == 0);
  advance(y);
}

void Predictor::advance(int y) {
  c8 = c8 * 2 + y;
  if (c8 >= 256) {
    z.run(U32(c8 - 256));
    hmap4 = 1;
    c8 = 1;
  } else {
    hmap4 = nextHmap4(hmap4, c8, y);
  }
}

}  // namespace libvesk
