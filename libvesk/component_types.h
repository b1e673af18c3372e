// The component types of a model description, one record each: the type's
// code and record size (the reader's walk over the COMP list), the tables a
// component of the type allocates (Predictor::init, the memory estimate of
// VESKL::memory, the prefetching choices of the specialised code) and the
// checks on its inputs (VESKL::checkComponents). Everything that knows a
// type's sizes or inputs asks its record here; what a component computes is
// in components.h, and how its record's bytes reach that code in binding.h.
//
// Constants only: safe from any thread.
#ifndef LIBVESK_COMPONENT_TYPES_H
#define LIBVESK_COMPONENT_TYPES_H

#include "libvesk/libvesk.h"

namespace libvesk {

// Component type codes in a model description.
enum ComponentType { NONE = 0, CONST, CM, ICM, MATCH, AVG, MIX2, MIX, ISSE, SSE };

// The bytes of one component record as numbers: [0] the type code, then its
// parameters (at most five). Built from the description read at run time or
// from a description fixed at compile time alike.
struct RecordFields {
  int b[6] = {};
  constexpr int operator[](int k) const { return b[k]; }
};

// One table of a component: count x 2^bits entries, count 0 for none.
struct TableSize {
  int count = 0;
  int bits = 0;
};

// A component's three tables, by the arrays of Component that hold them: cm
// of 32-bit entries, ht of bytes, a16 of 16-bit entries.
struct ComponentTables {
  TableSize cm, ht, a16;
};

// Bytes of the tables, for sizes small enough to count in 64 bits (those of
// descriptions fixed at compile time).
constexpr long long tableBytes(const ComponentTables& t) {
  const auto bytes = [](const TableSize& s, int entry) {
    return s.count == 0 ? 0LL : (static_cast<long long>(s.count) * entry) << s.bits;
  };
  return bytes(t.cm, 4) + bytes(t.ht, 1) + bytes(t.a16, 2);
}

struct ComponentTypeInfo {
  ComponentType code;
  int size;  // bytes of the record, type byte included
  const char* name;
  // The tables of a component with record r.
  ComponentTables (*tables)(const RecordFields& r);
  // The first of its input checks that record r, as component i, fails (its
  // error message), or null. The inputs of a component must come before it.
  const char* (*inputs)(const RecordFields& r, int i);
};

namespace component_types {

constexpr ComponentTables none(const RecordFields&) { return {}; }
// CM: a counter per context.
constexpr ComponentTables cm(const RecordFields& r) { return {{1, r[1]}, {}, {}}; }
// ICM and ISSE: 64-byte buckets of bit histories, 2^(sizebits + 2) of them in
// 2^sizebits groups; an ICM maps each of the 256 states to a probability, an
// ISSE to a pair of weights.
constexpr ComponentTables icm(const RecordFields& r) { return {{256, 0}, {64, r[1]}, {}}; }
constexpr ComponentTables isse(const RecordFields& r) { return {{512, 0}, {64, r[1]}, {}}; }
// MATCH: a pointer per context, and the history of 2^bufbits bytes.
constexpr ComponentTables match(const RecordFields& r) { return {{1, r[1]}, {1, r[2]}, {}}; }
// MIX2: a 16-bit weight per context; MIX: m weights per context.
constexpr ComponentTables mix2(const RecordFields& r) { return {{}, {}, {1, r[1]}}; }
constexpr ComponentTables mix(const RecordFields& r) { return {{r[3], r[1]}, {}, {}}; }
// SSE: 32 interpolated entries per context.
constexpr ComponentTables sse(const RecordFields& r) { return {{32, r[1]}, {}, {}}; }

constexpr const char* noInputs(const RecordFields&, int) { return nullptr; }
constexpr const char* mix2Inputs(const RecordFields& r, int i) {
  if (r[3] >= i) return "MIX2 k >= i";
  if (r[2] >= i) return "MIX2 j >= i";
  return nullptr;
}
constexpr const char* mixInputs(const RecordFields& r, int i) {
  if (r[2] >= i) return "MIX j >= i";
  if (r[3] == 0 || r[3] > i - r[2]) return "MIX m not in 1..i-j";
  return nullptr;
}
constexpr const char* isseInputs(const RecordFields& r, int i) {
  return r[2] >= i ? "ISSE j >= i" : nullptr;
}
constexpr const char* sseInputs(const RecordFields& r, int i) {
  if (r[2] >= i) return "SSE j >= i";
  if (r[3] > r[4] * 4) return "SSE start > limit*4";
  return nullptr;
}

}  // namespace component_types

// The records in code order. AVG's two inputs are not checked: it reads
// p[j] and p[k] as they stand, which any index of 0..255 allows.
inline constexpr ComponentTypeInfo COMPONENT_TYPES[] = {
    {CONST, 2, "CONST", component_types::none, component_types::noInputs},
    {CM, 3, "CM", component_types::cm, component_types::noInputs},
    {ICM, 2, "ICM", component_types::icm, component_types::noInputs},
    {MATCH, 3, "MATCH", component_types::match, component_types::noInputs},
    {AVG, 4, "AVG", component_types::none, component_types::noInputs},
    {MIX2, 6, "MIX2", component_types::mix2, component_types::mix2Inputs},
    {MIX, 6, "MIX", component_types::mix, component_types::mixInputs},
    {ISSE, 3, "ISSE", component_types::isse, component_types::isseInputs},
    {SSE, 5, "SSE", component_types::sse, component_types::sseInputs},
};
constexpr int COMPONENT_TYPE_COUNT = int(sizeof(COMPONENT_TYPES) / sizeof(COMPONENT_TYPES[0]));
constexpr bool inCodeOrder() {
  for (int k = 0; k < COMPONENT_TYPE_COUNT; ++k)
    if (COMPONENT_TYPES[k].code != k + 1) return false;
  return true;
}
static_assert(COMPONENT_TYPE_COUNT == SSE && inCodeOrder(), "one entry per type code, in order");

// The record of type code, or null for a code that is no type.
constexpr const ComponentTypeInfo* componentType(int code) {
  return code >= 1 && code <= COMPONENT_TYPE_COUNT ? &COMPONENT_TYPES[code - 1] : nullptr;
}

// Record sizes by type code, from the table: 0 for a code that is no type.
struct ComponentSizes {
  int of[256];
  constexpr ComponentSizes() : of() {
    for (const ComponentTypeInfo& t : COMPONENT_TYPES) of[t.code] = t.size;
  }
  constexpr int operator[](int code) const { return of[code]; }
};
inline constexpr ComponentSizes COMPSIZE;

// The fields of the record that r gives byte by byte as r[k] (a pointer to
// the record's bytes, or a record adaptor of binding.h). Precondition: r[0]
// is a type code.
template <typename R>
constexpr RecordFields recordFields(const R& r) {
  RecordFields f;
  const int size = COMPSIZE[int(r[0])];
  for (int k = 0; k < size; ++k) f.b[k] = int(r[k]);
  return f;
}

}  // namespace libvesk

#endif  // LIBVESK_COMPONENT_TYPES_H
