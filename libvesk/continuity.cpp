// SegmentContinuity: reading the comments that mvesk stores in its segments
// and following each item's position through them (see libvesk.h).
#include "libvesk/libvesk.h"

namespace libvesk {

namespace {

// Parses a canonical decimal number (no sign, no leading zero, at most 18
// digits) from s[begin, end); -1 for anything else.
int64_t decimal(const std::string& s, size_t begin, size_t end) {
  if (begin >= end || end - begin > 18) return -1;
  if (s[begin] == '0' && end - begin > 1) return -1;
  int64_t v = 0;
  for (size_t i = begin; i < end; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

bool SegmentContinuity::place(const std::string& name, const std::string& comment) {
  // A piece of unknown length that no decoded count followed leaves the
  // item's position unknown, but beyond where that piece begins: a writer
  // follows a piece with another only when it held bytes.
  if (open) {
    known = false;
    bounded = true;
  }
  open = false;
  beyond = false;
  const size_t plus = comment.find('+');
  if (plus == std::string::npos) {
    // "LEN": the first segment of an item, whatever its name; "-1" or
    // nothing: one whose length the writer did not know.
    length = decimal(comment, 0, comment.size());
    open = length < 0 && (comment.empty() || comment == "-1");
    known = length >= 0 || open;
    bounded = false;
    pos = length >= 0 ? length : 0;
    return true;
  }
  const bool unsized = name.empty() && comment.compare(0, plus, "-1") == 0 && plus == 2;
  length = name.empty() && !unsized ? decimal(comment, 0, plus) : -1;
  const int64_t offset = length >= 0 || unsized ? decimal(comment, plus + 1, comment.size()) : -1;
  // mvesk marks a piece only when it starts inside its item.
  if (offset <= 0) {
    length = -1;
    known = bounded = false;
    return true;
  }
  if ((known && offset != pos) || (!known && bounded && offset <= pos)) {
    want = pos;
    at = offset;
    beyond = !known;
    return false;
  }
  bounded = false;
  known = true;
  open = unsized;
  pos = unsized ? offset : offset + length;
  return true;
}

}  // namespace libvesk
