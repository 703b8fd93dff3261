// Backends only: runs one change past the process's change observer.
#pragma once

#include <cstdint>

#include "platform/file_tree/file_tree.h"

namespace qvsky::platform {

FileChangeObserver* CurrentFileChangeObserver();

// The observer may fail the change before it runs; it hears of it only when it succeeded.
template <typename Act>
uint32_t ObservedChange(const FileChange& change, Act&& act) {
    FileChangeObserver* observer = CurrentFileChangeObserver();
    if (observer != nullptr) {
        if (const uint32_t injected = observer->Before(change); injected != 0) return injected;
    }
    const uint32_t result = act();
    if (result == 0 && observer != nullptr) observer->After(change);
    return result;
}

}  // namespace qvsky::platform
