// The operating-system services the driver needs beyond standard C++ and stdio:
// opening files for writing without following symbolic links, exclusive
// creation of private files, writing an output beside its name and renaming
// it in place, opening an input only when it is the file planned, a private
// directory, flushing to stable storage, truncation, file metadata, the
// standard descriptors and signals, whether a stream is a terminal, and the
// process id. Everything system-specific in the program lives behind these
// functions.
//
// The functions keep no state and may be called on any thread; a FILE* passed
// in belongs to the caller and is used by the calling thread only. Failures are
// returned (nullptr, false, "") with errno set, so that the caller can print
// the system's message in the usual "name: reason" form.
#ifndef MVESK_PLATFORM_H
#define MVESK_PLATFORM_H

#include <cstdint>
#include <cstdio>
#include <string>

// Opens path for writing in binary mode, either replacing what stands there
// or appending to it; the directories on the way are looked up as usual, since
// the caller chose them. Whatever stands at path itself is never followed:
// - replacing: an existing regular file is unlinked and a new one created
//   exclusively with mode 0600, so that another name linked to the old file
//   (a hard link) keeps the old bytes. Nothing is truncated.
// - appending: an existing regular file is opened for appending; a missing
//   one is created with mode 0600.
// A symbolic link at path fails with ELOOP; anything else that is not a
// regular file (a FIFO, a device, a directory, a socket) is left alone and
// fails with EEXIST, without blocking on it.
FILE* openForWriting(const std::string& path, bool append);

// Like openForWriting, for a relative path that came from untrusted data: no
// component of it, directory or file, may be a symbolic link, and the path may
// neither be absolute nor contain a ".." component (EPERM). So the file opened
// lies below the current directory, whatever links stand there.
FILE* openBelowCurrentDir(const std::string& path, bool append);

// The reason to print for a failure of openForWriting or openBelowCurrentDir
// with errno err: EEXIST stands for an entry that is not a regular file.
const char* openFailureReason(int err);

// Creates path for writing with mode 0600, failing when anything at all,
// a link included, already stands there.
FILE* createExclusive(const std::string& path);

// An output is written under a temporary name in its own directory and put in
// place under its name only once it is complete, so that whatever stood there
// before survives a run that fails or is stopped. The three steps:
// - createBeside: checks what stands at path (a link: ELOOP; anything else
//   that is not a regular file: EEXIST, left alone and never opened), then
//   creates a new file exclusively with mode 0600 beside it, under a name
//   nobody could have taken before, and sets *temp to that file's path (in
//   the same directory as path, so that a rename moves no data).
// - putInPlace: flushes temp's data to stable storage and renames it to path.
//   The flush is made when a file stands at path, which a crash must not
//   leave replaced by a file without its data, or when durable asks for it
//   (the caller is about to delete what the file was made from); not when
//   synced says that the caller did already, nothing having been written
//   since, as every flush costs a round trip to the disk. With
//   replace, a regular file at path is replaced (another name linked to it
//   keeps the old bytes); without, nothing at all may stand there (EEXIST). A
//   link or anything else that appeared at path meanwhile fails as above.
// - removeBeside: removes temp.
// stored: path came from an archive; the directories on the way are walked
// as for openBelowCurrentDir.
FILE* createBeside(const std::string& path, bool stored, std::string* temp);
bool putInPlace(const std::string& temp, const std::string& path, bool stored, bool replace,
                bool durable, bool synced);
bool removeBeside(const std::string& temp, bool stored);
// True when a regular file stands at path (a link is not followed).
bool regularFileAt(const std::string& path, bool stored);

// Makes sure descriptors 0, 1 and 2 are open, before anything else is opened,
// so that no file the program opens later becomes standard input or output by
// accident. A closed one is opened on the null device in the direction it is
// not used (standard input for writing, the others for reading): a use of it
// then fails as on a closed descriptor, with EBADF, instead of quietly
// reading nothing or discarding the data.
void openStandardDescriptors();

// Lets a write beyond the file-size limit fail with EFBIG, reported as any
// failed write is, instead of ending the process with SIGXFSZ.
void ignoreFileSizeSignal();

// Makes a new directory that only this user may enter, named base + "/" +
// prefix + six random characters; returns its name, or "" on failure.
std::string makePrivateDir(const std::string& base, const std::string& prefix);
// Removes an empty directory.
bool removeDir(const std::string& path);
// Removes a directory that holds files only, with those files.
bool removeDirAndFiles(const std::string& path);

// Writes the directory entry that names path to stable storage (path's data
// being there already, see putInPlace), so that the name is not lost by a
// crash after this returns true.
bool syncDirectoryOf(const std::string& path);
// Flushes an open output and writes its data (and size) to stable storage.
bool syncStream(FILE* f);

// What stands at a path: whether anything does, whether it is a regular file,
// its identity (device and inode), size, modification and access time, and
// what an output takes over from it (permission bits, owner and group).
// followLinks false describes a symbolic link itself.
struct FileStatus {
  bool exists = false;
  bool regular = false;
  uint64_t device = 0, inode = 0;
  int64_t size = -1;
  int64_t mtime = 0;  // nanoseconds since the epoch
  int64_t atime = 0;  // nanoseconds since the epoch
  unsigned mode = 0;  // permission bits, 0777 at most
  int64_t uid = -1, gid = -1;
  // What tells this file from another that took its place under the same
  // device and inode numbers (a file system hands a freed inode out again):
  // its type, the device it stands for (a device node), and when it was
  // made, in nanoseconds since the epoch (-1 where the system does not say).
  unsigned type = 0;
  uint64_t rdev = 0;
  int64_t birth = -1;
};
FileStatus statusOf(const std::string& path, bool followLinks);
// The same for an open file.
FileStatus statusOf(FILE* f);
// True when path names a FIFO (a named pipe), following symbolic links.
bool isNamedPipe(const std::string& path);

// Opens a named input for reading and checks that it is the file measured
// before: when planned.exists, a file of another device or inode (the name
// was replaced, say by a link to another file) is closed again and *replaced
// set. Only a planned FIFO is waited on for a writer; anything else is opened
// without blocking. nullptr with errno set on failure, or with *replaced.
FILE* openInput(const std::string& path, const FileStatus& planned, bool* replaced);

// The identity (device and inode) of what standard input or output (fd 0 or
// 1) is, when that is a regular file; exists false otherwise.
FileStatus standardStreamFile(int fd);

// What tells two names apart: the directory a name lies in (device and inode)
// and its last component, so that "a", "./a" and "sub/../a" are one name
// whether or not a file stands there. For a name whose directory does not
// exist (nothing can be created there), the name itself, device and inode 0.
struct NameKey {
  uint64_t device = 0, inode = 0;
  std::string leaf;
  bool operator<(const NameKey& o) const {
    if (device != o.device) return device < o.device;
    if (inode != o.inode) return inode < o.inode;
    return leaf < o.leaf;
  }
  bool operator==(const NameKey& o) const {
    return device == o.device && inode == o.inode && leaf == o.leaf;
  }
};
NameKey nameKeyOf(const std::string& path);

// Flushes f and cuts its file back to size bytes.
bool truncateFile(FILE* f, int64_t size);

// Gives the complete output at path (opened without following a link; below
// the current directory when stored, as for openBelowCurrentDir) what it takes
// over from its input, as statusOf described the input before it was read:
// the permission bits, the access and modification times, the owner where the
// system allows (as root) and the group where the user belongs to it. When the
// group stays different, the group bits are cut down to what everybody else
// may do, so that nobody gains access. Special bits (set-id, sticky) are never
// copied. When from is not a regular file (standard input, a pipe), there is
// nothing to take over: the output gets the mode of any new file (0666 less
// the umask read by readUmask) and keeps its times. False with errno set when
// the mode or the times could not be set.
bool copyMetadata(const FileStatus& from, const std::string& path, bool stored);

// Reads the process's umask for copyMetadata; call once on the main thread
// before any other thread exists (the system offers no way to read it but to
// set it and set it back).
void readUmask();

// The stop signals (SIGINT, SIGTERM, SIGHUP) as bytes that an ordinary
// thread reads: their handler writes the signal's number to a pipe, which is
// all a handler may safely do. The main thread opens the pipe, starts the
// one thread that calls nextStopSignal, sends the signals there, and at the
// end ends the wait, joins that thread and closes the pipe.
// - openStopSignalPipe: false when no pipe can be made.
// - sendStopSignalsToPipe: installs the handler; system calls a signal
//   interrupts resume, so that no stream sees a stray EINTR.
// - nextStopSignal: waits for the next signal and returns its number; 0 once
//   endStopSignalWait was called, or when the pipe fails.
// - endStopSignalWait: gives the signals their default effect again and
//   wakes nextStopSignal with 0.
// - closeStopSignalPipe: closes both ends.
bool openStopSignalPipe();
void sendStopSignalsToPipe();
int nextStopSignal();
void endStopSignalWait();
void closeStopSignalPipe();
// "SIGINT", "SIGTERM" or "SIGHUP"; "a signal" for any other number.
const char* signalName(int signo);
// Writes text to standard error in one write, taking no lock: for a last
// line while the process ends at once.
void writeErrorUnlocked(const std::string& text);
// Ends the process at once with status, running no handler or destructor.
[[noreturn]] void endProcessNow(int status);

// True when the stream is a terminal.
bool isTerminal(FILE* f);

// Size of an open file from the system's handle (never by seeking), -1 when
// the system cannot tell: errno EISDIR for a directory, ESPIPE for anything
// else that is not a regular file (a pipe or a device, whose reported size
// would plan an empty slice). Sizes beyond 4 GiB are exact.
int64_t fileSize(FILE* f);
// Positions an open input at an absolute offset (also beyond 4 GiB),
// discarding its buffer and end-of-file state. False on a system error.
bool fseek64(FILE* f, int64_t offset);
// False when the stream is this process's controlling terminal and the
// process runs in the background there (a shell job put behind with & or bg),
// where its writes would scribble over the foreground or stop it.
bool inForeground(FILE* f);

// Bytes of physical memory of this machine, -1 when the system cannot tell.
int64_t physicalMemory();

// The id of this process.
int64_t processId();

// Makes a write to a pipe whose reader has gone fail with EPIPE instead of
// ending the process, so that a run can still clean up after itself.
void ignoreBrokenPipe();

#endif  // MVESK_PLATFORM_H
