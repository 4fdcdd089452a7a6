#pragma once
// Whole files on disk: the one file lock, the one whole-file read and the one
// atomic replace that every writer of the suite uses.
//
// Every routine here refuses anything but a regular file (a FIFO or device
// at a file's path never blocks a caller) and never follows a symbolic link
// at the path it writes.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "korvane/platform/unique_fd.h"

namespace korvane {

// Raised when a file cannot be written; the message names the file.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What shows that a file changed since it was read: the file it is (device
// and inode), its size and its two change times, from one stat. A file
// that is not there has a stamp of its own (exists false).
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileStamp Of(const struct stat& st) {
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  // `path` as it is now; not there where stat fails.
  static FileStamp OfPath(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? Of(st) : FileStamp{};
  }
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

// Takes an exclusive flock() on `fd`. `limit`: empty waits as long as the
// holder keeps the lock; zero tries once; otherwise gives up when `limit` has
// passed. True when the lock is held; False with errno set otherwise
// (EWOULDBLOCK when the time ran out).
bool LockExclusive(int fd, std::optional<std::chrono::milliseconds> limit);

// A file opened and locked by OpenLockedFile.
struct LockedFile {
  UniqueFd fd;          // invalid when the file could not be opened or locked
  struct stat st {};    // the file held, as it was once locked
  bool created = false; // this call created the file (it was missing)
  int error = 0;        // errno of the failure
  std::string reason;   // what failed, for an error text
  // LockForReplacement found no file: the replacement creates it whole.
  bool missing = false;
  mode_t createMode = 0;  // the mode of the file a replacement creates
  bool Held() const { return fd.valid() || missing; }
};

// Opens `path` (with `flags`, O_CREAT creating a missing file with `mode`)
// and takes its exclusive lock, waiting as LockExclusive does. A symbolic
// link at `path` is refused (ELOOP), and so is anything that is not a
// regular file (without blocking on it). When another writer replaced the
// file while this one waited, the file now at `path` is locked instead, so
// the lock always belongs to the file the path names.
LockedFile OpenLockedFile(const std::string& path, int flags, mode_t mode,
                          std::optional<std::chrono::milliseconds> limit);

// Raised by ReplaceLockedFile when the file was missing and another writer
// created it meanwhile: nothing changed; the caller locks the file that is
// there now and builds its content again.
class FileAppeared : public FileError {
 public:
  using FileError::FileError;
};

// Takes the lock of `path` for a replacement, as OpenLockedFile (opened for
// writing) does, but never creates the file: a missing file gives a result
// with `missing` set, which ReplaceLockedFile then creates whole, under its
// name in one step, only while the name is still free (FileAppeared
// otherwise). So no writer, even one killed at any moment, ever leaves an
// empty file where the data file belongs.
LockedFile LockForReplacement(const std::string& path, mode_t createMode,
                              std::optional<std::chrono::milliseconds> limit);

// Reads the rest of `fd` into `out`. False (errno set) on a read error.
bool ReadRest(int fd, std::string& out);

// The whole content of the regular file `path`; empty when it is missing,
// unreadable or not a regular file. Never blocks on a FIFO or device.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Flushes a folder's entries (a new or renamed file in it) to disk.
void SyncFolder(const std::string& folder);

// Writes `size` bytes to `fd` completely. False (errno set) on an error.
bool WriteAllBytes(int fd, const char* data, std::size_t size);

// A new file in a folder that has no name (or, where the file system cannot
// make unnamed files, a hidden temporary one) until it is published under its
// final name, so readers see it whole or not at all, and flushed to disk
// (the file before it gets its name, the folder after), so a power cut
// leaves the old file or the new one whole. A writer that dies
// leaves nothing (at most a hidden temporary name that the next writer with
// the same `fixedTemp` reuses). Raises FileError naming `errorName`.
class StagedFile {
 public:
  // `fill` writes the content to the descriptor it is given (False with errno
  // on failure). `owner`: the file whose owner and mode the new one takes;
  // without it the new file gets `createMode` (less the umask). `fixedTemp`:
  // the hidden name to use when one is needed, for a writer that holds the
  // data file's lock; without it a unique one is made.
  StagedFile(std::string errorName, std::string folder, std::function<bool(int)> fill, mode_t createMode,
             const struct stat* owner, std::string fixedTemp = std::string());
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Gives the file the name `name`, unless a file of that name exists: False
  // then, and nothing changed.
  bool LinkAs(const std::string& name);
  // Puts the file in place of `name`, replacing what is there in one step.
  void RenameOver(const std::string& name);
  // The new file as it stands.
  struct stat Stat() const;

 private:
  std::string TempName() const;
  void MakeNamed();
  void Fill();

  std::string errorName_;
  std::string folder_;
  std::function<bool(int)> fill_;
  mode_t createMode_;
  const struct stat* owner_;
  std::string fixedTemp_;
  UniqueFd fd_;
  std::string temp_;
};

// The one atomic replace: puts a new file with the content `fill` writes in
// place of `path`, which the caller holds open and locked as `locked` (from
// LockForReplacement, or OpenLockedFile opened for writing). A missing file
// (`locked.missing`) is created with `locked.createMode`, whole, or raises
// FileAppeared when another writer made it meanwhile. The new file takes the old one's owner
// and mode. A writer that dies leaves the old file or the new one whole, and
// at most the hidden name "." + base name + ".korvane-new", which the next
// writer reuses. Returns the new file's status; raises FileError naming the
// file, which is then unchanged. `commit`, when given, is called, once the
// new file is written and synced, with the step that puts it in place and
// returns its status: a caller that must hold something of its own across
// that step runs it there.
struct stat ReplaceLockedFile(const std::string& path, const LockedFile& locked,
                              const std::function<bool(int)>& fill,
                              const std::function<void(const std::function<struct stat()>&)>& commit = nullptr);

// Replaces (or creates) the file `path` by `bytes` under its lock, with
// ReplaceLockedFile. A new file gets `createMode` (less the umask); an
// existing one keeps its owner and mode. A symbolic link, anything but a
// regular file, or a file this process may not write is refused. Raises
// FileError naming the file; the file is then as it was (a new one is gone).
void WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t createMode = 0644);

// The folder part of `path` ("." when there is none).
std::string FolderOf(const std::string& path);

}  // namespace korvane
