// POSIX implementation of the driver's system services (see platform.h).
//
// Files are opened at the descriptor level so that the flags stdio cannot
// express (no following of links, exclusive creation, the mode of a new file)
// can be given, and the descriptor is then wrapped in a FILE* for buffered I/O.
#include "mvesk/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

namespace {

// Wraps an open descriptor in a stream; closes it when that fails.
FILE* wrap(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, mode);
  if (!f) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return f;
}

// Opens name in dir (a descriptor or AT_FDCWD) for writing, never following
// what stands at name; see openForWriting.
int openAt(int dir, const char* name, bool append) {
  struct stat st;
  bool present = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!present && errno != ENOENT) return -1;
  if (present && S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  if (present && !S_ISREG(st.st_mode)) {
    errno = EEXIST;
    return -1;
  }
  if (!append) {
    // A new file under the name: nothing linked to the old one changes.
    if (present && unlinkat(dir, name, 0) != 0 && errno != ENOENT) return -1;
    return openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  // O_NONBLOCK keeps a FIFO put there in the meantime from blocking the open;
  // the descriptor is checked and made blocking again before use.
  int fd =
      openat(dir, name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  int saved = EEXIST;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return fd;
    saved = errno;
  }
  close(fd);
  errno = saved;
  return -1;
}

FileStatus describe(const struct stat& st) {
  FileStatus s;
  s.exists = true;
  s.regular = S_ISREG(st.st_mode);
  s.device = uint64_t(st.st_dev);
  s.inode = uint64_t(st.st_ino);
  s.size = int64_t(st.st_size);
  s.mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec);
  s.atime = int64_t(st.st_atim.tv_sec) * 1000000000 + int64_t(st.st_atim.tv_nsec);
  s.mode = unsigned(st.st_mode & 0777);
  s.uid = int64_t(st.st_uid);
  s.gid = int64_t(st.st_gid);
  s.type = unsigned(st.st_mode & S_IFMT);
  s.rdev = uint64_t(st.st_rdev);
  return s;
}

// The creation time of the file that dirfd and path name (statx's way), or
// -1 where the system or the file system does not keep one.
int64_t birthOf(int dirfd, const char* path, int flags) {
#ifdef STATX_BTIME
  struct statx sx;
  if (statx(dirfd, path, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    return int64_t(sx.stx_btime.tv_sec) * 1000000000 + int64_t(sx.stx_btime.tv_nsec);
#else
  (void)dirfd;
  (void)path;
  (void)flags;
#endif
  return -1;
}

// Whether the file open at st (and fd) is the one measured as planned.
bool sameFile(const struct stat& st, int fd, const FileStatus& planned) {
  if (uint64_t(st.st_dev) != planned.device || uint64_t(st.st_ino) != planned.inode) return false;
  if (planned.type != unsigned(st.st_mode & S_IFMT)) return false;
  if ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && uint64_t(st.st_rdev) != planned.rdev)
    return false;
  const int64_t birth = birthOf(fd, "", AT_EMPTY_PATH);
  return planned.birth < 0 || birth < 0 || birth == planned.birth;
}

// fsync of a descriptor opened read-only on path. Some file systems cannot
// sync a directory and say so with EINVAL; there is nothing more to do then.
bool syncPath(const std::string& path, int flags) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0 || errno == EINVAL;
  int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

}  // namespace

FILE* openForWriting(const std::string& path, bool append) {
  return wrap(openAt(AT_FDCWD, path.c_str(), append), append ? "ab" : "wb");
}

const char* openFailureReason(int err) {
  return err == EEXIST ? "not a regular file, left as it is" : std::strerror(err);
}

// The directory a relative path from untrusted data lies in, opened below the
// current directory only (see openBelowCurrentDir), and the path's last
// component in *leaf. Returns the directory's descriptor (AT_FDCWD when the
// path has no directory part), or -1 with errno set.
static int parentBelow(const std::string& path, std::string* leaf) {
  if (path.empty() || path[0] == '/') {
    errno = EPERM;
    return -1;
  }
  std::vector<std::string> parts;
  for (size_t begin = 0; begin <= path.size();) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(begin, end - begin);
    if (part == "..") {
      errno = EPERM;
      return -1;
    }
    // "a//b" and "./a" name the same file as "a/b" and "a".
    if ((!part.empty() && part != ".") || end == path.size()) parts.push_back(part);
    begin = end + 1;
  }
  if (parts.back().empty()) {
    errno = EISDIR;
    return -1;
  }
  // Walk down one directory at a time, each opened without following a link,
  // so that no link anywhere on the way can lead elsewhere.
  int dir = AT_FDCWD;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    if (dir != AT_FDCWD) close(dir);
    errno = saved;
    if (next < 0) return -1;
    dir = next;
  }
  *leaf = parts.back();
  return dir;
}

// The directory path lies in and its last component: below the current
// directory when stored (parentBelow), else the directories as named.
static int parentOf(const std::string& path, bool stored, std::string* leaf) {
  if (stored) return parentBelow(path, leaf);
  const size_t slash = path.rfind('/');
  *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (leaf->empty()) {
    errno = EISDIR;
    return -1;
  }
  if (slash == std::string::npos) return AT_FDCWD;
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Closes a descriptor (not AT_FDCWD), keeping errno.
static void closeQuietly(int fd) {
  if (fd >= 0) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
}

// Opens a relative path from untrusted data, below the current directory only
// (see openBelowCurrentDir): walks down to the last directory, then opens the
// last component there with openLeaf(directory, name). Returns its
// descriptor, or -1 with errno set.
template <class OpenLeaf>
static int openBelow(const std::string& path, OpenLeaf openLeaf) {
  std::string leaf;
  int dir = parentBelow(path, &leaf);
  if (dir < 0 && dir != AT_FDCWD) return -1;
  int fd = openLeaf(dir, leaf.c_str());
  closeQuietly(dir);
  return fd;
}

FILE* openBelowCurrentDir(const std::string& path, bool append) {
  int fd =
      openBelow(path, [append](int dir, const char* name) { return openAt(dir, name, append); });
  return wrap(fd, append ? "ab" : "wb");
}

FILE* createExclusive(const std::string& path) {
  return wrap(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600), "wb");
}

namespace {

// What stands at leaf in dir, for an output about to be written or put
// there: 0 when nothing or a regular file does, else -1 with errno ELOOP (a
// link) or EEXIST (anything else). *present tells whether anything does.
int checkOutputName(int dir, const char* leaf, bool* present) {
  struct stat st;
  *present = fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!*present) return errno == ENOENT ? 0 : -1;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = EEXIST;
    return -1;
  }
  return 0;
}

// Characters that are safe in a file name anywhere, for the random part of a
// temporary name.
const char NAME_CHARS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A name for the temporary file of the output named leaf: hidden, showing
// whose it is where the name allows, with ten random characters. The random
// source is seeded once per process from the system's entropy; a name taken
// already is simply tried again.
std::string besideName(const std::string& leaf) {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}() ^ uint64_t(getpid()) << 32};
  std::string tail = ".mvesk-";
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < 10; ++i) tail += NAME_CHARS[random() % (sizeof NAME_CHARS - 1)];
  }
  // Most systems allow 255 bytes for one component.
  return leaf.size() + 1 + tail.size() <= 255 ? "." + leaf + tail : tail;
}

// The last component of a path.
std::string leafOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

FILE* createBeside(const std::string& path, bool stored, std::string* temp) {
  std::string leaf;
  int dir = parentOf(path, stored, &leaf);
  if (dir < 0 && dir != AT_FDCWD) return nullptr;
  bool present;
  int fd = checkOutputName(dir, leaf.c_str(), &present);
  std::string name;
  for (int tries = 0; fd == 0 && tries < 100; ++tries) {
    name = besideName(leaf);
    fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) fd = 0;  // taken: another name
  }
  if (fd == 0) errno = EEXIST;
  closeQuietly(dir);
  if (fd <= 0) return nullptr;
  *temp = path.substr(0, path.size() - leafOf(path).size()) + name;
  return wrap(fd, "wb");
}

bool putInPlace(const std::string& temp, const std::string& path, bool stored, bool replace,
                bool durable, bool synced) {
  std::string leaf;
  int dir = parentOf(path, stored, &leaf);
  if (dir < 0 && dir != AT_FDCWD) return false;
  const std::string name = leafOf(temp);
  bool present = false;
  bool ok = checkOutputName(dir, leaf.c_str(), &present) == 0;
  // The data first, so that a crash after the rename cannot leave the name
  // with a file whose blocks never reached the disk. Its mode and times need
  // not be there yet: the data (and the size) are what a crash must not
  // lose.
  if (ok && !synced && (present || durable)) {
    int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ok = fd >= 0 && (fdatasync(fd) == 0 || errno == EINVAL);
    closeQuietly(fd);
    ok = ok && checkOutputName(dir, leaf.c_str(), &present) == 0;
  }
  if (ok && present && !replace) {
    errno = EEXIST;
    ok = false;
  }
  if (ok && !replace) {
    // A hard link is made only where nothing stands; a file system without
    // them gets the rename, after the check above.
    if (linkat(dir, name.c_str(), dir, leaf.c_str(), 0) == 0) {
      unlinkat(dir, name.c_str(), 0);
      closeQuietly(dir);
      return true;
    }
    ok = errno != EEXIST;
  }
  ok = ok && renameat(dir, name.c_str(), dir, leaf.c_str()) == 0;
  closeQuietly(dir);
  return ok;
}

bool removeBeside(const std::string& temp, bool stored) {
  std::string leaf;
  int dir = parentOf(temp, stored, &leaf);
  if (dir < 0 && dir != AT_FDCWD) return false;
  bool ok = unlinkat(dir, leaf.c_str(), 0) == 0;
  closeQuietly(dir);
  return ok;
}

bool regularFileAt(const std::string& path, bool stored) {
  std::string leaf;
  int dir = parentOf(path, stored, &leaf);
  if (dir < 0 && dir != AT_FDCWD) return false;
  struct stat st;
  bool ok = fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  closeQuietly(dir);
  return ok;
}

FILE* openInput(const std::string& path, const FileStatus& planned, bool* replaced) {
  *replaced = false;
  // Waiting for a writer is what a FIFO's reader does; anything else that
  // stands at the name instead must not hold the run up.
  const bool fifo = planned.exists && !planned.regular && isNamedPipe(path);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (fifo ? 0 : O_NONBLOCK));
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    closeQuietly(fd);
    return nullptr;
  }
  if (planned.exists && !sameFile(st, fd, planned)) {
    close(fd);
    *replaced = true;
    errno = 0;
    return nullptr;
  }
  if (!fifo) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      closeQuietly(fd);
      return nullptr;
    }
  }
  return wrap(fd, "rb");
}

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the one just found closed.
    int got = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (got >= 0 && got != fd) close(got);
  }
}

FileStatus standardStreamFile(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return FileStatus();
  return describe(st);
}

void ignoreFileSizeSignal() { std::signal(SIGXFSZ, SIG_IGN); }

std::string makePrivateDir(const std::string& base, const std::string& prefix) {
  std::string pattern = base;
  if (pattern.empty() || pattern.back() != '/') pattern += '/';
  pattern += prefix + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  // mkdtemp creates the directory with mode 0700 under a name nobody could
  // have taken before.
  if (!mkdtemp(name.data())) return "";
  return name.data();
}

bool removeDir(const std::string& path) { return rmdir(path.c_str()) == 0; }

bool removeDirAndFiles(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (!dir) {
    if (fd >= 0) close(fd);
    return false;
  }
  while (struct dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      unlinkat(dirfd(dir), e->d_name, 0);
  }
  closedir(dir);
  return rmdir(path.c_str()) == 0;
}

bool syncDirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return syncPath(dir, O_DIRECTORY);
}

bool syncStream(FILE* f) {
  return std::fflush(f) == 0 && (fdatasync(fileno(f)) == 0 || errno == EINVAL);
}

FileStatus statusOf(const std::string& path, bool followLinks) {
  struct stat st;
  int r = followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
  if (r != 0) return FileStatus();
  FileStatus s = describe(st);
  s.birth = birthOf(AT_FDCWD, path.c_str(), followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
  return s;
}

FileStatus statusOf(FILE* f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return FileStatus();
  FileStatus s = describe(st);
  s.birth = birthOf(fileno(f), "", AT_EMPTY_PATH);
  return s;
}

bool isNamedPipe(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

NameKey nameKeyOf(const std::string& path) {
  NameKey key;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  key.leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat st;
  if (!key.leaf.empty() && key.leaf != "." && key.leaf != ".." && stat(dir.c_str(), &st) == 0) {
    key.device = uint64_t(st.st_dev);
    key.inode = uint64_t(st.st_ino);
    return key;
  }
  key.leaf = path;
  return key;
}

bool truncateFile(FILE* f, int64_t size) {
  if (std::fflush(f) != 0) return false;
  return ftruncate(fileno(f), off_t(size)) == 0;
}

namespace {

// Process-wide, as the umask itself is: written once by readUmask before other
// threads exist, read-only afterwards.
mode_t processUmask = 022;

// The mode of an output that takes over from's permission bits, for an output
// now owned by st's user and group.
mode_t modeFor(const FileStatus& from, const struct stat& st) {
  mode_t mode = mode_t(from.mode & 0777);
  // Group bits name different people when the group differs: keep only what
  // everybody else may do anyway.
  if (int64_t(st.st_gid) != from.gid) mode = (mode & ~mode_t(070)) | (mode & ((mode & 07) << 3));
  return mode;
}

// A time of statusOf as the system takes it.
struct timespec timeOf(int64_t nanos) {
  struct timespec t;
  int64_t seconds = nanos / 1000000000, rest = nanos % 1000000000;
  if (rest < 0) rest += 1000000000, seconds -= 1;  // before 1970
  t.tv_sec = time_t(seconds);
  t.tv_nsec = long(rest);
  return t;
}

}  // namespace

void readUmask() {
  processUmask = umask(022);
  umask(processUmask);
}

bool copyMetadata(const FileStatus& from, const std::string& path, bool stored) {
  // Opened read-only and without waiting (a FIFO put there meanwhile would
  // block), never through a link; the attributes are then set on the
  // descriptor, so they reach the file that was checked.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = stored
               ? openBelow(path, [](int dir, const char* name) { return openat(dir, name, flags); })
               : open(path.c_str(), flags);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    ok = false;
  }
  if (ok && !from.regular) {
    ok = fchmod(fd, 0666 & ~processUmask) == 0;
  } else if (ok) {
    if (int64_t(st.st_uid) != from.uid || int64_t(st.st_gid) != from.gid) {
      // Only root may give a file away; anyone may pick a group of their own.
      // Either may be refused, which modeFor then allows for.
      uid_t owner = geteuid() == 0 ? uid_t(from.uid) : uid_t(-1);
      if (fchown(fd, owner, gid_t(from.gid)) == 0) ok = fstat(fd, &st) == 0;
    }
    ok = ok && fchmod(fd, modeFor(from, st)) == 0;
    const struct timespec times[2] = {timeOf(from.atime), timeOf(from.mtime)};
    ok = ok && futimens(fd, times) == 0;
  }
  int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

namespace {

const int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Process-wide: an asynchronous signal handler can reach nothing but statics.
int stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  ssize_t written = write(stopPipe[1], &b, 1);
  (void)written;  // a full pipe already holds a signal to act on
  errno = saved;
}

}  // namespace

bool openStopSignalPipe() {
  if (pipe(stopPipe) != 0) return false;
  fcntl(stopPipe[0], F_SETFD, FD_CLOEXEC);
  fcntl(stopPipe[1], F_SETFD, FD_CLOEXEC);
  return true;
}

void sendStopSignalsToPipe() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : STOP_SIGNALS) sigaction(s, &sa, nullptr);
}

int nextStopSignal() {
  for (;;) {
    unsigned char b = 0;
    const ssize_t got = read(stopPipe[0], &b, 1);
    if (got < 0 && errno == EINTR) continue;
    return got == 1 ? b : 0;
  }
}

void endStopSignalWait() {
  for (int s : STOP_SIGNALS) std::signal(s, SIG_DFL);
  const unsigned char end = 0;
  ssize_t written = write(stopPipe[1], &end, 1);
  (void)written;
}

void closeStopSignalPipe() {
  close(stopPipe[0]);
  close(stopPipe[1]);
  stopPipe[0] = stopPipe[1] = -1;
}

const char* signalName(int signo) {
  switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

void writeErrorUnlocked(const std::string& text) {
  ssize_t written = write(2, text.data(), text.size());
  (void)written;
}

void endProcessNow(int status) { _exit(status); }

bool isTerminal(FILE* f) { return isatty(fileno(f)) == 1; }

static_assert(sizeof(off_t) >= 8, "64-bit file offsets are needed for large files");

int64_t fileSize(FILE* f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = ESPIPE;
    return -1;
  }
  return int64_t(st.st_size);
}

bool fseek64(FILE* f, int64_t offset) {
  // Rewinding drops the buffer and the end-of-file and error flags; the seek
  // through stdio then moves the system position and keeps stdio's idea of
  // the position consistent with it, so the next getc reads at offset.
  rewind(f);
  return fseeko(f, off_t(offset), SEEK_SET) == 0;
}

int64_t physicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return -1;
  return int64_t(pages) * int64_t(size);
}

bool inForeground(FILE* f) {
  const pid_t group = tcgetpgrp(fileno(f));
  return group < 0 || group == getpgrp();  // < 0: not our controlling terminal
}

int64_t processId() { return int64_t(getpid()); }

void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }
