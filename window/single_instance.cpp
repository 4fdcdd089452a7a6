/*
 * Keeps a second copy of the program from running by holding a lock file. By default the file is
 * Korvane.lock in the user's runtime folder, or in the temp folder when there is no runtime
 * folder. The constructor only prepares the lock. TryAcquire takes it without waiting, and the
 * lock is released when the guard's QLockFile is destroyed.
 */
#include "korvane/window/single_instance.h"

#include <QDir>
#include <QLockFile>
#include <QStandardPaths>

namespace korvane {

SingleInstanceGuard::SingleInstanceGuard(const QString& fileName)
    : fileName_(fileName.isEmpty() ? DefaultLockFileName() : fileName), lock_(std::make_unique<QLockFile>(fileName_)) {
  // Age never makes the lock stale: only a holder that no longer lives does.
  lock_->setStaleLockTime(0);
}

// Defined here, where QLockFile is a complete type, as the unique_ptr member requires.
SingleInstanceGuard::~SingleInstanceGuard() = default;

// A lock already held returns true without locking again. tryLock(0) returns at once instead of
// waiting.
bool SingleInstanceGuard::TryAcquire() { return lock_->isLocked() || lock_->tryLock(0); }

bool SingleInstanceGuard::IsHeld() const { return lock_->isLocked(); }

QString SingleInstanceGuard::DefaultLockFileName() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) folder = QDir::tempPath();
  return folder + QStringLiteral("/Korvane.lock");
}

}  // namespace korvane
