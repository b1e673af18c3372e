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
  const size_t plus = comment.find('+');
  if (plus == std::string::npos) {
    // "LEN": the first segment of an item, whatever its name.
    length = decimal(comment, 0, comment.size());
    known = length >= 0;
    pos = known ? length : 0;
    return true;
  }
  length = name.empty() ? decimal(comment, 0, plus) : -1;
  const int64_t offset = length >= 0 ? decimal(comment, plus + 1, comment.size()) : -1;
  // mvesk marks a piece only when it starts inside its item.
  if (offset <= 0) {
    length = -1;
    known = false;
    return true;
  }
  if (known && offset != pos) {
    want = pos;
    at = offset;
    return false;
  }
  known = true;
  pos = offset + length;
  return true;
}

}  // namespace libvesk
