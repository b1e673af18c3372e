// The VESKL machine: preparation for a block and the interpreter.
//
// State of a prepared machine:
//   header[hbegin .. hend-1]  the program, its last byte the END byte (0);
//                             at least 128 zero bytes before it and 130 after.
//   m, h                      byte and word memories, power-of-two sizes,
//                             always addressed modulo their size.
//   r[0..255], a, b, c, d, f  registers; everything but a and pc survives
//                             from one run to the next.
//
// Instruction encoding (one byte opcode, operands after it):
//   0..63     row = opcode/8 picks the operand a b c d mb mc hd (row 7: control),
//             column the operation swap inc dec not clr - - (ldr|jif|jifnot|str|jmp) n
//   64..119   mov: row picks the destination, column the source a b c d mb mc hd n
//   128..239  a = a OP source: add sub mul div mod and andn or xor shl shr eq lt gt
//   255       ljmp lo hi (absolute, relative to hbegin)
// Instructions whose column is 7 take one operand byte; ljmp takes two. Every
// other opcode not listed is invalid, and so is 0, the byte that surrounds the
// program: running or jumping off the program stops at a 0 and fails.
//
// Bounding a run. A program that never halts would hold its thread forever,
// and a hostile archive could carry one. Between two backward jumps pc only
// moves forward, and every instruction is at least one byte long, so the
// instructions executed in one run are at most the length of the program plus
// the total distance jumped backwards. The interpreter therefore charges each
// taken backward jump (a relative jump with a negative offset, or an ljmp whose
// target is at or before the position after it) its distance in bytes plus one
// against a budget, and fails with "VESKL execution limit exceeded" once the
// budget is spent. Forward execution costs nothing, so there is no per-
// instruction count.
//
// The budget is a credit carried from run to run. Its ceiling is 2^24 + 64 *
// (size of m + size of h): enough to sweep both memories 64 times, while a
// tight loop over small memories fails after some 16 million steps. A freshly
// prepared machine starts full; every run adds 2^16 up to the ceiling, and the
// end of a segment (the input 0xFFFFFFFF, which only post-processing programs
// see) fills it again. So a program may do a few thousand steps per byte for
// ever, sweep its memories whenever it has gathered the credit (for instance
// after filling them), and flush them at the end of every segment; but it
// cannot spend a whole sweep on every byte. That matters because a confident
// model decodes thousands of bytes from one coded byte: a per-run budget alone
// would let a tiny hostile archive keep a thread busy for hours.
#include <algorithm>
#include <cstring>
#include <utility>

#include "libvesk/builtin/models.h"
#include "libvesk/vm.h"

namespace libvesk {

namespace {
// Credit added by every run: the steady work a program may do per byte.
constexpr int64_t RUN_CREDIT = int64_t(1) << 16;
}  // namespace

VESKL::VESKL() : output(nullptr), sha1(nullptr) { clear(); }

void VESKL::clear() {
  cend = hbegin = hend = 0;
  a = b = c = d = 0;
  f = pc = 0;
  builtin = 0;
  credit = creditCeiling = 0;
  header.resize(0);
  h.resize(0);
  m.resize(0);
  r.resize(0);
}

void VESKL::inith() {
  assert(header.size() > 6);
  assert(output == nullptr && sha1 == nullptr);
  prepare(header[2], header[3]);
}

void VESKL::initp() {
  assert(header.size() > 6);
  prepare(header[4], header[5]);
}

void VESKL::prepare(int hbits, int mbits) {
  assert(header.size() > 0);
  assert(cend >= 7);
  assert(hbegin >= cend + 128);
  assert(hend >= hbegin);
  assert(hend < header.size() - 130);
  assert(header[0] + 256 * header[1] == cend - 2 + hend - hbegin);
  h.resize(1, hbits);
  m.resize(1, mbits);
  r.resize(256);
  a = b = c = d = 0;
  f = pc = 0;
  creditCeiling = (int64_t(1) << 24) + 64 * (int64_t(m.size()) + int64_t(h.size()));
  credit = creditCeiling;
  findBuiltin();
}

void VESKL::findBuiltin() {
  builtin = 0;
  const U8* e = reinterpret_cast<const U8*>(BUILTIN_MODELS);
  const int loaded = cend + hend - hbegin;  // hsize + 2 of the loaded description
  const int code = hend - hbegin;
  for (int k = 1;; ++k) {
    const int size = e[0] + 256 * e[1] + 2;
    if (size == 2) break;
    if (size == loaded && std::memcmp(&header[6], e + 6, size_t(cend - 6)) == 0 &&
        std::memcmp(&header[hbegin], e + cend, size_t(code)) == 0)
      builtin = k;
    e += size;
  }
}

void VESKL::run(U32 x) {
  assert(cend > 6);
  assert(hbegin >= cend + 128);
  assert(hend >= hbegin);
  assert(hend < header.size() - 130);
  assert(m.size() > 0 && h.size() > 0);
  assert(header[0] + 256 * header[1] == cend + hend - hbegin - 2);

  // Working copies: the compiler keeps these in registers, where the fields,
  // aliased by every byte store into m, would be reloaded after each one. ip
  // is pc as a pointer into header.
  const U8* const code = header.begin();
  U8* const mp = m.begin();
  U32* const hp = h.begin();
  U32* const rp = r.begin();
  const U32 mmask = U32(m.size() - 1);
  const U32 hmask = U32(h.size() - 1);
  U32 ra = x, rb = b, rc = c, rd = d;
  int rf = f;
  const U8* ip = code + hbegin;
  credit = x == 0xFFFFFFFF ? creditCeiling : std::min(creditCeiling, credit + RUN_CREDIT);
  int64_t budget = credit;

  // The registers go back into the object on every way out, so that a failed
  // run leaves the state it had reached.
#define SYNC() (a = ra, b = rb, c = rc, d = rd, f = rf, pc = int(ip - code))
#define FAIL(msg) \
  do {            \
    SYNC();       \
    error(msg);   \
  } while (0)
#define MB mp[rb & mmask]
#define MC mp[rc & mmask]
#define HD hp[rd & hmask]
#define N U32(*ip++)
  // A relative jump by the signed operand byte; backward ones pay their distance.
#define JUMP()                                                \
  do {                                                        \
    const int off = int(static_cast<signed char>(*ip++));     \
    ip += off;                                                \
    if (off < 0 && (budget += off - 1) < 0)                   \
      FAIL("VESKL execution limit exceeded");                 \
  } while (0)

  // The byte operands: swap exchanges a's low 8 bits only; inc, dec and not
  // wrap within the byte by the store into U8.
#define BYTE_ROW(base, X)                          \
  case base + 0: {                                 \
    U8& v = X;                                     \
    const U32 old = v;                             \
    v = U8(ra);                                    \
    ra = (ra & ~U32(255)) | old;                   \
    break;                                         \
  }                                                \
  case base + 1: {                                 \
    U8& v = X;                                     \
    v = U8(v + 1);                                 \
    break;                                         \
  }                                                \
  case base + 2: {                                 \
    U8& v = X;                                     \
    v = U8(v - 1);                                 \
    break;                                         \
  }                                                \
  case base + 3: {                                 \
    U8& v = X;                                     \
    v = U8(~v);                                    \
    break;                                         \
  }                                                \
  case base + 4:                                   \
    X = 0;                                         \
    break;

#define MOV_ROW(base, X)        \
  case base + 0: X = ra; break; \
  case base + 1: X = rb; break; \
  case base + 2: X = rc; break; \
  case base + 3: X = rd; break; \
  case base + 4: X = MB; break; \
  case base + 5: X = MC; break; \
  case base + 6: X = HD; break; \
  case base + 7: X = N; break;

  // Byte destinations keep the low 8 bits of the source.
#define MOV_BYTE_ROW(base, X)       \
  case base + 0: X = U8(ra); break; \
  case base + 1: X = U8(rb); break; \
  case base + 2: X = U8(rc); break; \
  case base + 3: X = U8(rd); break; \
  case base + 4: X = MB; break;     \
  case base + 5: X = MC; break;     \
  case base + 6: X = U8(HD); break; \
  case base + 7: X = U8(N); break;

  // a = a OP source, the source zero-extended; OP(s) evaluates s once.
#define ALU_ROW(base, OP)                \
  case base + 0: { OP(ra); break; }      \
  case base + 1: { OP(rb); break; }      \
  case base + 2: { OP(rc); break; }      \
  case base + 3: { OP(rd); break; }      \
  case base + 4: { OP(U32(MB)); break; } \
  case base + 5: { OP(U32(MC)); break; } \
  case base + 6: { OP(U32(HD)); break; } \
  case base + 7: { OP(N); break; }

#define OP_ADD(s) ra += (s)
#define OP_SUB(s) ra -= (s)
#define OP_MUL(s) ra *= (s)
#define OP_DIV(s) { const U32 v = (s); ra = v ? ra / v : 0; }
#define OP_MOD(s) { const U32 v = (s); ra = v ? ra % v : 0; }
#define OP_AND(s) ra &= (s)
#define OP_ANDN(s) ra &= ~U32(s)
#define OP_OR(s) ra |= (s)
#define OP_XOR(s) ra ^= (s)
#define OP_SHL(s) ra <<= ((s) & 31)
#define OP_SHR(s) ra >>= ((s) & 31)
#define OP_EQ(s) rf = (ra == (s))
#define OP_LT(s) rf = (ra < (s))
#define OP_GT(s) rf = (ra > (s))

  for (;;) {
    switch (*ip++) {
      // Row 0: a.
      case 1: ++ra; break;
      case 2: --ra; break;
      case 3: ra = ~ra; break;
      case 4: ra = 0; break;
      case 7: ra = rp[*ip++]; break;
      // Rows 1 to 3: b, c, d.
      case 8: std::swap(ra, rb); break;
      case 9: ++rb; break;
      case 10: --rb; break;
      case 11: rb = ~rb; break;
      case 12: rb = 0; break;
      case 15: rb = rp[*ip++]; break;
      case 16: std::swap(ra, rc); break;
      case 17: ++rc; break;
      case 18: --rc; break;
      case 19: rc = ~rc; break;
      case 20: rc = 0; break;
      case 23: rc = rp[*ip++]; break;
      case 24: std::swap(ra, rd); break;
      case 25: ++rd; break;
      case 26: --rd; break;
      case 27: rd = ~rd; break;
      case 28: rd = 0; break;
      case 31: rd = rp[*ip++]; break;
      // Rows 4 and 5: mb and mc, then the conditional jumps.
      BYTE_ROW(32, MB)
      case 39:
        if (rf) JUMP();
        else ++ip;
        break;
      BYTE_ROW(40, MC)
      case 47:
        if (!rf) JUMP();
        else ++ip;
        break;
      // Row 6: hd, then str.
      case 48: std::swap(ra, HD); break;
      case 49: ++HD; break;
      case 50: --HD; break;
      case 51: { U32& v = HD; v = ~v; break; }
      case 52: HD = 0; break;
      case 55: rp[*ip++] = ra; break;
      // Row 7: control.
      case 56: SYNC(); credit = budget; return;
      case 57:
        if (output) output->put(int(ra & 255));
        if (sha1) sha1->put(int(ra & 255));
        break;
      case 59: ra = (ra + MB + 512) * 773; break;
      case 60: { U32& v = HD; v = (v + ra + 512) * 773; break; }
      case 63: JUMP(); break;
      // mov.
      MOV_ROW(64, ra)
      MOV_ROW(72, rb)
      MOV_ROW(80, rc)
      MOV_ROW(88, rd)
      MOV_BYTE_ROW(96, MB)
      MOV_BYTE_ROW(104, MC)
      MOV_ROW(112, HD)
      // Arithmetic, logic and comparisons on a.
      ALU_ROW(128, OP_ADD)
      ALU_ROW(136, OP_SUB)
      ALU_ROW(144, OP_MUL)
      ALU_ROW(152, OP_DIV)
      ALU_ROW(160, OP_MOD)
      ALU_ROW(168, OP_AND)
      ALU_ROW(176, OP_ANDN)
      ALU_ROW(184, OP_OR)
      ALU_ROW(192, OP_XOR)
      ALU_ROW(200, OP_SHL)
      ALU_ROW(208, OP_SHR)
      ALU_ROW(216, OP_EQ)
      ALU_ROW(224, OP_LT)
      ALU_ROW(232, OP_GT)
      case 255: {
        const int target = hbegin + ip[0] + 256 * ip[1];
        ip += 2;
        if (target >= hend) {
          SYNC();
          pc = target;  // ip may not point that far
          error("VESKL execution error");
        }
        const int from = int(ip - code);
        ip = code + target;
        if (target <= from && (budget -= from - target + 1) < 0)
          FAIL("VESKL execution limit exceeded");
        break;
      }
      default:
        FAIL("VESKL execution error");
    }
  }

#undef SYNC
#undef FAIL
#undef MB
#undef MC
#undef HD
#undef N
#undef JUMP
#undef BYTE_ROW
#undef MOV_ROW
#undef MOV_BYTE_ROW
#undef ALU_ROW
#undef OP_ADD
#undef OP_SUB
#undef OP_MUL
#undef OP_DIV
#undef OP_MOD
#undef OP_AND
#undef OP_ANDN
#undef OP_OR
#undef OP_XOR
#undef OP_SHL
#undef OP_SHR
#undef OP_EQ
#undef OP_LT
#undef OP_GT
}

}  // namespace libvesk
