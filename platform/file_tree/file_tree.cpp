/*
 * Keeps the process-wide change observer in one atomic pointer, null until set, which
 * CurrentFileChangeObserver reads back.
 */
#include "platform/file_tree/file_tree.h"

#include <atomic>

#include "platform/file_tree/observed_change.h"

namespace qvsky::platform {
namespace {

std::atomic<FileChangeObserver*> g_observer{nullptr};

}  // namespace

void SetFileChangeObserver(FileChangeObserver* observer) { g_observer.store(observer); }

FileChangeObserver* CurrentFileChangeObserver() { return g_observer.load(); }

}  // namespace qvsky::platform
