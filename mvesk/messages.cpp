// Standard error: escaping of printed names, messages, and the status line
// they share the terminal with (see messages.h).
//
// stderrMutex guards every write to standard error made through this file,
// every change of statusShown, which is atomic only so that
// statusLineErasure may read it without the lock, and saidOnce.
#include "mvesk/messages.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

// Process-wide, as standard error and the one status line on it are shared by
// everything the process prints, whichever run it belongs to.
std::mutex stderrMutex;
// Length of the status line on the terminal, 0 when none.
std::atomic<size_t> statusShown{0};
// The lines sayOnce has printed.
std::set<std::string> saidOnce;

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte
// there does not start one. Overlong forms, surrogates and code points beyond
// U+10FFFF are not valid.
size_t utf8Length(const std::string& s, size_t i) {
  const unsigned char c = (unsigned char)s[i];
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  const unsigned char second = (unsigned char)s[i + 1];
  if (second < lo || second > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (((unsigned char)s[i + k] & 0xC0) != 0x80) return 0;
  return n;
}

void escapeByte(unsigned char c, std::string* out) {
  static const char named[] = "abtnvfr";  // the controls 7..13
  char buf[8];
  if (c >= 7 && c <= 13)
    std::snprintf(buf, sizeof buf, "\\%c", named[c - 7]);
  else if (c < 0x20)
    std::snprintf(buf, sizeof buf, "\\%03o", unsigned(c));
  else
    std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(c));
  *out += buf;
}

// Writes text as it stands, the status line erased first. Holds stderrMutex.
void writeLocked(const std::string& text) {
  const std::string erase = statusLineErasure();
  std::fwrite(erase.data(), 1, erase.size(), stderr);
  statusShown = 0;
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = (unsigned char)text[i];
    if (c >= 0x20 && c < 0x7F) {
      out += char(c);
      ++i;
      continue;
    }
    size_t n = c < 0x80 ? 0 : utf8Length(text, i);
    // U+0080..U+009F are control characters too, as C2 80..C2 9F.
    if (n == 2 && c == 0xC2 && (unsigned char)text[i + 1] < 0xA0) n = 0;
    if (n == 0) {
      escapeByte(c, &out);
      ++i;
      continue;
    }
    out.append(text, i, n);
    i += n;
  }
  return out;
}

std::string shownOutput(const std::string& path) {
  return path.empty() ? "standard output" : printable(path);
}

std::string shownInput(const std::string& name) {
  return name.empty() ? "standard input" : printable(name);
}

void say(const std::string& text) {
  std::lock_guard<std::mutex> lock(stderrMutex);
  writeLocked(text);
}

void sayf(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return;
  if (size_t(n) < sizeof small) {
    say(std::string(small, size_t(n)));
    return;
  }
  std::string big(size_t(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(&big[0], big.size(), format, args);
  va_end(args);
  big.resize(size_t(n));
  say(big);
}

void saySystemError(const std::string& shown, int err) {
  // strerror's buffer is shared on some systems; the lock covers its use.
  std::lock_guard<std::mutex> lock(stderrMutex);
  writeLocked(shown + ": " + std::strerror(err) + "\n");
}

namespace {

thread_local std::string context;            // the calling thread's failure context
thread_local bool quiet = false;             // set while a QuietFailures lives
thread_local const char* keptMsg = nullptr;  // what the innermost one kept back

}  // namespace

void setFailureContext(const std::string& text) { context = text; }

const std::string& failureContext() { return context; }

void sayFailure(const char* msg) {
  if (quiet) {
    keptMsg = msg;
    return;
  }
  say((context.empty() ? std::string("mvesk error") : context) + ": " + msg + "\n");
}

QuietFailures::QuietFailures() : was(quiet), wasKept(keptMsg) {
  quiet = true;
  keptMsg = nullptr;
}

QuietFailures::~QuietFailures() {
  quiet = was;
  keptMsg = wasKept;
}

const char* QuietFailures::kept() const { return keptMsg; }

void sayOnce(const std::string& text) {
  std::lock_guard<std::mutex> lock(stderrMutex);
  if (saidOnce.insert(text).second) writeLocked(text);
}

void saySystemErrorOnce(const std::string& shown, int err) {
  std::lock_guard<std::mutex> lock(stderrMutex);
  const std::string text = shown + ": " + std::strerror(err) + "\n";
  if (saidOnce.insert(text).second) writeLocked(text);
}

void showStatusLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(stderrMutex);
  const size_t shown = statusShown;
  std::string line = "\r" + text;
  // A shorter line leaves the end of the longer one before it: blank it out.
  if (text.size() < shown) line += std::string(shown - text.size(), ' ');
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (text.size() > shown) statusShown = text.size();
}

std::string statusLineErasure() {
  const size_t shown = statusShown;
  return shown ? "\r" + std::string(shown, ' ') + "\r" : "";
}

void clearStatusLine() {
  std::lock_guard<std::mutex> lock(stderrMutex);
  writeLocked("");
}
