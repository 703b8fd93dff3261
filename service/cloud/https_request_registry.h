// The process-wide registry of cloud requests in flight, so that the service stop can cut them all
// at once. Once the stop's cancel has run, the registry refuses new requests until it is resumed, so
// a request started during the shutdown cannot block it.
#pragma once

#include <memory>
#include <mutex>

#include "platform/https/https.h"

namespace qvsky::service {

// One cancellable request: its handle, or null once it was taken for closing.
struct RegisteredRequestState {
    std::mutex mutex;
    std::shared_ptr<platform::HttpsRequest> handle;
};

// Null when the handle is null or the registry is stopping (the handle is then closed at once).
std::shared_ptr<RegisteredRequestState> RegisterHttpRequest(std::shared_ptr<platform::HttpsRequest> handle);

// The handle, or null when there is no state or it was taken.
std::shared_ptr<platform::HttpsRequest> GetRequestHandle(const std::shared_ptr<RegisteredRequestState>& state);

// Takes the handle out, removes the state from the registry and closes the handle outside both
// locks; whichever of release and cancel comes first closes it, exactly once.
void ReleaseRegisteredRequest(const std::shared_ptr<RegisteredRequestState>& state);

// Closes every registered request and refuses new ones until ResumeHttpRequests.
void CancelAllHttpRequests();

// True between CancelAllHttpRequests and ResumeHttpRequests.
bool HttpRequestsStopping();

// Lets requests run again: for the start of a service run in a process that stopped one before.
void ResumeHttpRequests();

}  // namespace qvsky::service
