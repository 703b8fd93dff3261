// Scoped owners of operating-system handles, so that every exit path closes what it opened.
#pragma once

#include <utility>

#include "platform/handles/handles.h"
#include "platform/named_mutex/named_mutex.h"

namespace qvsky::service {

// Owns one kernel handle; closes it unless it is null or the invalid-handle value.
class ScopedHandle {
public:
    ScopedHandle() = default;
    explicit ScopedHandle(platform::NativeHandle handle) : handle_(handle) {}
    ~ScopedHandle() { Reset(); }
    ScopedHandle(ScopedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other) {
            Reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    platform::NativeHandle Get() const { return handle_; }
    bool IsValid() const { return platform::IsUsableHandle(handle_); }
    void Reset(platform::NativeHandle handle = nullptr) {
        if (platform::IsUsableHandle(handle_)) platform::CloseNativeHandle(handle_);
        handle_ = handle;
    }

private:
    platform::NativeHandle handle_ = nullptr;
};

// Owns one service-control-manager handle; closes it unless it is null.
class ScopedServiceHandle {
public:
    ScopedServiceHandle() = default;
    explicit ScopedServiceHandle(platform::ServiceControlHandle handle) : handle_(handle) {}
    ~ScopedServiceHandle() {
        if (handle_ != nullptr) platform::CloseServiceControlHandle(handle_);
    }
    ScopedServiceHandle(const ScopedServiceHandle&) = delete;
    ScopedServiceHandle& operator=(const ScopedServiceHandle&) = delete;

    platform::ServiceControlHandle Get() const { return handle_; }

private:
    platform::ServiceControlHandle handle_ = nullptr;
};

// Owns a named mutex and whether this owner acquired it: releases it (when acquired), then closes it.
class NamedMutexGuard {
public:
    NamedMutexGuard() = default;
    NamedMutexGuard(platform::NativeHandle mutex, bool acquired) : mutex_(mutex), acquired_(acquired) {}
    ~NamedMutexGuard() {
        if (acquired_) platform::ReleaseNamedMutex(mutex_);
        if (platform::IsUsableHandle(mutex_)) platform::CloseNativeHandle(mutex_);
    }
    NamedMutexGuard(const NamedMutexGuard&) = delete;
    NamedMutexGuard& operator=(const NamedMutexGuard&) = delete;

    platform::NativeHandle Get() const { return mutex_; }
    bool Acquired() const { return acquired_; }

private:
    platform::NativeHandle mutex_ = nullptr;
    bool acquired_ = false;
};

}  // namespace qvsky::service
