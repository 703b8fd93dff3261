// A scripted driver device for tests: each control request is recorded and answered by the test's
// script, at once or left in flight until the test completes it or it is cancelled. Waits that
// nothing ends run in the fake clock's virtual time.
#pragma once

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "platform/clock/clock_fake.h"
#include "platform/driver_device/driver_device.h"

namespace qvsky::platform {

// Implements the device interface in memory. Open hands out Device objects and NewRequest hands
// out Request records, and they all share this object's mutex and condition variable, so this
// object must outlive every Device and Request it made.
class FakeDriverDevices final : public IDriverDevices {
public:
    // One recorded control request: its code, a copy of its input bytes and the output capacity
    // the caller offered.
    struct Call {
        uint32_t code = 0;
        std::vector<uint8_t> input;
        uint32_t outputSize = 0;
    };
    // What the script returns for a call. With inFlight set, error and output are ignored, and the
    // request stays running until CompleteInFlight, Cancel or the closing of its device ends it.
    struct Answer {
        uint32_t error = 0;           // the request's outcome (0 success)
        std::vector<uint8_t> output;  // copied to the caller's buffer, cut to its size
        bool inFlight = false;        // left running: Control answers 997
    };
    using Script = std::function<Answer(const Call& call)>;

    // Request::Wait advances this clock by the full time-out when nothing signals, so tests see a
    // time-out pass without sleeping for it.
    explicit FakeDriverDevices(FakeClock& clock) : clock_(clock) {}

    // Control copies the script under the lock before calling it, so a script set while another
    // one runs affects only later calls.
    void SetScript(Script script) {
        const std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }
    // Applies to later Open calls: a non-zero value makes Open return null with this error and
    // count nothing.
    void SetOpenError(uint32_t error) { openError_ = error; }

    // Returns a copy, so the test can inspect it while other threads keep issuing calls.
    std::vector<Call> Calls() {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    // Counts every successful Open, while OpenDevices drops again whenever a Device is destroyed.
    size_t OpenCount() {
        const std::lock_guard lock(mutex_);
        return opens_;
    }
    size_t OpenDevices() {
        const std::lock_guard lock(mutex_);
        return devices_;
    }
    // Requests left running by an inFlight answer that have not ended yet.
    size_t InFlight() {
        const std::lock_guard lock(mutex_);
        return inFlight_.size();
    }
    // Ends every request in flight with `answer`.
    void CompleteInFlight(const Answer& answer) {
        const std::lock_guard lock(mutex_);
        // Iterates over a copy because FinishLocked erases each request from inFlight_.
        for (Request* request : std::set<Request*>(inFlight_)) FinishLocked(*request, answer);
    }

    // The path is ignored, so every open succeeds unless SetOpenError set an error.
    std::unique_ptr<IDriverDevice> Open(const std::string&, uint32_t& error) override {
        error = openError_;
        if (error != 0) return nullptr;
        const std::lock_guard lock(mutex_);
        ++opens_;
        ++devices_;
        return std::make_unique<Device>(*this);
    }

    std::unique_ptr<IDeviceRequest> NewRequest(uint32_t& error) override {
        error = 0;
        return std::make_unique<Request>(*this);
    }

private:
    class Device;

    // Every field is guarded by the owner's mutex_, including those that Device::Control and
    // FinishLocked write.
    class Request final : public IDeviceRequest {
    public:
        explicit Request(FakeDriverDevices& owner) : owner_(owner) {}
        // Leaves the in-flight set so that CompleteInFlight and closing a device never reach a
        // destroyed record.
        ~Request() override {
            const std::lock_guard lock(owner_.mutex_);
            owner_.inFlight_.erase(this);
        }

        // A short real wait lets another thread signal; what nobody ends passes in virtual time.
        uint32_t Wait(std::chrono::milliseconds timeout) override {
            std::unique_lock lock(owner_.mutex_);
            // The real wait is capped at 20 ms whatever the time-out is. If nothing signals by
            // then, the whole time-out is charged to the fake clock. For example, Wait(30s) with
            // nothing ending returns 258 after about 20 ms of real time, with the clock 30 s
            // later.
            if (owner_.changed_.wait_for(lock, std::chrono::milliseconds(20), [this] { return signalled_; })) return 0;
            lock.unlock();
            owner_.clock_.Advance(timeout);
            return kWaitTimeout;
        }
        void Signal() override {
            const std::lock_guard lock(owner_.mutex_);
            signalled_ = true;
            owner_.changed_.notify_all();
        }
        void Reset() override {
            const std::lock_guard lock(owner_.mutex_);
            signalled_ = false;
        }
        // With `wait`, blocks on changed_ until FinishLocked clears running_. A record that was
        // never issued is not running, so it returns 0 with 0 bytes.
        uint32_t Result(bool wait, uint32_t& bytesReturned) override {
            std::unique_lock lock(owner_.mutex_);
            bytesReturned = 0;
            if (running_ && !wait) return kErrorIoIncomplete;
            owner_.changed_.wait(lock, [this] { return !running_; });
            bytesReturned = bytes_;
            return error_;
        }
        // Ends the request at once with kErrorOperationAborted and copies no output, as if the
        // driver finished the cancellation immediately.
        uint32_t Cancel() override {
            const std::lock_guard lock(owner_.mutex_);
            if (!running_) return kErrorNotFound;
            owner_.FinishLocked(*this, Answer{kErrorOperationAborted, {}, false});
            return 0;
        }

    private:
        friend class FakeDriverDevices;
        FakeDriverDevices& owner_;
        bool signalled_ = false;
        bool running_ = false;
        uint32_t error_ = 0;
        uint32_t bytes_ = 0;
        // The caller's buffer and its size, saved by Control and written only by FinishLocked on
        // success.
        void* output_ = nullptr;
        uint32_t outputSize_ = 0;
        // The device that issued the request, which ~Device compares so that it aborts only its
        // own requests.
        const Device* device_ = nullptr;
    };

    class Device final : public IDriverDevice {
    public:
        explicit Device(FakeDriverDevices& owner) : owner_(owner) {}
        // Closing the handle cancels its requests, as the driver's cleanup does.
        ~Device() override {
            const std::lock_guard lock(owner_.mutex_);
            --owner_.devices_;
            // Iterates over a copy, since FinishLocked erases from inFlight_.
            for (Request* request : std::set<Request*>(owner_.inFlight_)) {
                if (request->device_ == this) owner_.FinishLocked(*request, Answer{kErrorOperationAborted, {}, false});
            }
        }
        uint32_t Control(IDeviceRequest& request, uint32_t code, const void* input, uint32_t inputSize, void* output,
                         uint32_t outputSize, uint32_t& bytesReturned) override {
            // Precondition: `request` was made by this fake's NewRequest.
            auto& record = static_cast<Request&>(request);
            // The input is copied, so the recorded Call stays valid after the caller's buffer is
            // gone.
            Call call{code, {}, outputSize};
            if (inputSize != 0) {
                const auto* bytes = static_cast<const uint8_t*>(input);
                call.input.assign(bytes, bytes + inputSize);
            }
            Script script;
            {
                // The call is recorded before the script runs, so a script that reads Calls() sees
                // its own call.
                const std::lock_guard lock(owner_.mutex_);
                owner_.calls_.push_back(call);
                script = owner_.script_;
            }
            // The script runs outside the lock, so it may call back into this fake without
            // deadlocking. With no script, the request succeeds at once with no output.
            const Answer answer = script ? script(call) : Answer{};
            const std::lock_guard lock(owner_.mutex_);
            // The event is cleared and the request marked running before it is answered, so an
            // immediate answer goes through the same FinishLocked path as a later one.
            record.signalled_ = false;
            record.output_ = output;
            record.outputSize_ = outputSize;
            record.device_ = this;
            record.running_ = true;
            bytesReturned = 0;
            if (answer.inFlight) {
                owner_.inFlight_.insert(&record);
                return kErrorIoPending;
            }
            owner_.FinishLocked(record, answer);
            // For example, an answer with 12 output bytes and an 8-byte buffer gives bytesReturned
            // 8 and error 0.
            bytesReturned = record.bytes_;
            return record.error_;
        }
        // The object's address serves as the handle value, so each open device logs a distinct
        // value while it lives.
        uintptr_t HandleValue() const override { return reinterpret_cast<uintptr_t>(this); }

    private:
        FakeDriverDevices& owner_;
    };

    // The caller must hold mutex_. Output is copied only on success and cut to the buffer's size;
    // a failure returns 0 bytes. Then the event is set and every Wait and Result blocked on
    // changed_ is woken.
    void FinishLocked(Request& request, const Answer& answer) {
        inFlight_.erase(&request);
        request.error_ = answer.error;
        request.bytes_ = 0;
        if (answer.error == 0) {
            const size_t length = std::min<size_t>(answer.output.size(), request.outputSize_);
            if (length != 0) std::memcpy(request.output_, answer.output.data(), length);
            request.bytes_ = static_cast<uint32_t>(length);
        }
        request.running_ = false;
        request.signalled_ = true;
        changed_.notify_all();
    }

    FakeClock& clock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // When empty, every call succeeds at once with no output.
    Script script_;
    std::vector<Call> calls_;
    // Non-owning pointers; each Request removes itself when destroyed.
    std::set<Request*> inFlight_;
    uint32_t openError_ = 0;
    size_t opens_ = 0;
    size_t devices_ = 0;
};

}  // namespace qvsky::platform
