// The operating-system services the driver needs beyond standard C++ and stdio:
// opening files for writing without following symbolic links, exclusive
// creation of private files, a private directory, flushing to stable storage,
// truncation, file metadata, whether a stream is a terminal, and the process
// id. Everything system-specific in the program
// lives behind these functions.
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

// Makes a new directory that only this user may enter, named base + "/" +
// prefix + six random characters; returns its name, or "" on failure.
std::string makePrivateDir(const std::string& base, const std::string& prefix);
// Removes an empty directory.
bool removeDir(const std::string& path);
// Removes a directory that holds files only, with those files.
bool removeDirAndFiles(const std::string& path);

// Writes the file at path, and the directory entry that names it, to stable
// storage, so that neither is lost by a crash after this returns true.
bool syncToDisk(const std::string& path);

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
};
FileStatus statusOf(const std::string& path, bool followLinks);
// The same for an open file.
FileStatus statusOf(FILE* f);
// True when path names a FIFO (a named pipe), following symbolic links.
bool isNamedPipe(const std::string& path);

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

// True when the stream is a terminal.
bool isTerminal(FILE* f);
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
