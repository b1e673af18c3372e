// The program's text on standard error, and names made safe to print.
//
// Names and comments come from the command line, from directories and from
// archives, so any of them may hold bytes that a terminal takes as commands
// (an escape sequence that clears the screen) or that forge a line of their
// own (a line feed). Every name the program prints passes through printable().
//
// All writes to standard error go through say(), which holds one lock for the
// write and first erases the progress line when one is shown, so that a
// message never lands in the middle of it. say() may be called on any thread;
// each call is one whole write, so lines of concurrent jobs do not mix within
// a line.
#ifndef MVESK_MESSAGES_H
#define MVESK_MESSAGES_H

#include <string>

// text with every byte below 0x20, 0x7F, and every byte that is not part of
// valid UTF-8 (C1 control characters, U+0080..U+009F, count as such bytes)
// written as an escape: \a \b \t \n \v \f \r for those controls, three octal
// digits for the other controls (\033), \xHH for the rest (\x7f). Everything
// else, backslashes included, is kept as it stands.
std::string printable(const std::string& text);

// How messages name a path or an input: printable, and "" as "standard
// output" or "standard input".
std::string shownOutput(const std::string& path);
std::string shownInput(const std::string& name);

// Writes text to standard error in one write.
void say(const std::string& text);
// say() of printf-formatted text.
void sayf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// "NAME: reason" for the system error err, as perror prints it; shown is the
// name as printed (already made printable).
void saySystemError(const std::string& shown, int err);
// Like say and saySystemError, for a line that several jobs may each have
// reason to print (a write to one output that fails in each of its parts):
// a line already printed by either is not printed again.
void sayOnce(const std::string& text);
void saySystemErrorOnce(const std::string& shown, int err);

// What a failure on this thread is about, "" for nothing in particular. A
// failure is reported in one line that names the user's file (and the block
// of an archive): jobs and planning set the context to "a.vesk: block 3" or
// to an input's name before they work on it, and sayFailure (which the
// program's error() calls) writes "CONTEXT: MESSAGE", or "mvesk error:
// MESSAGE" without a context. Each thread has its own context.
void setFailureContext(const std::string& text);
const std::string& failureContext();
void sayFailure(const char* msg);
// While one lives on a thread, sayFailure prints nothing there: for a caller
// that reports the failure itself, in other words, perhaps in a context it
// learns only afterwards.
class QuietFailures {
 public:
  QuietFailures();
  ~QuietFailures();
  QuietFailures(const QuietFailures&) = delete;
  QuietFailures& operator=(const QuietFailures&) = delete;
  // The last message sayFailure kept back while this lived, nullptr when none.
  const char* kept() const;

 private:
  bool was;
  const char* wasKept;
};

// The one status line (the progress display), kept below the messages: show
// replaces it, clear erases it. Only the progress display calls these.
void showStatusLine(const std::string& text);
void clearStatusLine();
// What erases the status line, for a last line written without the lock
// while the process ends at once ("" when no line is shown).
std::string statusLineErasure();

#endif  // MVESK_MESSAGES_H
