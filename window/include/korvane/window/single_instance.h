#pragma once
// One configuration window per user: a lock file in the user's runtime
// folder ($XDG_RUNTIME_DIR, else the temporary folder). A second program
// start finds the lock held and ends quietly. A lock left by a program that
// died is taken over.

#include <memory>

#include <QString>

class QLockFile;

namespace korvane {

class SingleInstanceGuard {
 public:
  // FileName: the lock file; empty: DefaultLockFileName().
  explicit SingleInstanceGuard(const QString& fileName = QString());
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // True when this object now holds the lock (also when it held it before);
  // False when another living process holds it. Does not wait.
  bool TryAcquire();
  bool IsHeld() const;
  const QString& FileName() const { return fileName_; }

  // "<runtime folder>/Korvane.lock".
  static QString DefaultLockFileName();

 private:
  QString fileName_;
  std::unique_ptr<QLockFile> lock_;
};

}  // namespace korvane
