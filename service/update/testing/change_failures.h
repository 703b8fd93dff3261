// Failure injection for tests of code that changes files through the file-tree facility: the
// change numbered `failAt` (counted from 1 in the process) fails with `error`; every change is counted.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/file_tree/file_tree.h"

namespace qvsky::service::test {

class ChangeFailures final : public platform::FileChangeObserver {
public:
    explicit ChangeFailures(uint64_t failAt = 0, uint32_t error = platform::kErrorAccessDenied)
        : failAt_(failAt), error_(error) {
        platform::SetFileChangeObserver(this);
    }
    ~ChangeFailures() override { platform::SetFileChangeObserver(nullptr); }
    ChangeFailures(const ChangeFailures&) = delete;
    ChangeFailures& operator=(const ChangeFailures&) = delete;

    uint32_t Before(const platform::FileChange&) override { return ++seen_ == failAt_ ? error_ : 0; }
    void After(const platform::FileChange& change) override { done_.push_back(change.kind); }

    uint64_t Seen() const { return seen_; }
    const std::vector<platform::FileChangeKind>& Done() const { return done_; }

private:
    uint64_t failAt_;
    uint32_t error_;
    uint64_t seen_ = 0;
    std::vector<platform::FileChangeKind> done_;
};

}  // namespace qvsky::service::test
