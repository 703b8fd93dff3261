// Windows backend only: the event log over a table of the Evt* functions, so that tests can serve
// recorded events where the system has none to give (Wine's event log is a stub).
#pragma once

#include <windows.h>
#include <winevt.h>

#include <memory>

#include "platform/event_log/event_log.h"

namespace qvsky::platform {

struct EvtFunctions {
    EVT_HANDLE(WINAPI* query)(EVT_HANDLE session, LPCWSTR path, LPCWSTR query, DWORD flags) = EvtQuery;
    BOOL(WINAPI* next)
    (EVT_HANDLE resultSet, DWORD arraySize, EVT_HANDLE* events, DWORD timeout, DWORD flags, PDWORD returned) = EvtNext;
    EVT_HANDLE(WINAPI* createRenderContext)(DWORD pathCount, LPCWSTR* paths, DWORD flags) = EvtCreateRenderContext;
    BOOL(WINAPI* render)
    (EVT_HANDLE context, EVT_HANDLE fragment, DWORD flags, DWORD bufferSize, PVOID buffer, PDWORD bufferUsed,
     PDWORD propertyCount) = EvtRender;
    BOOL(WINAPI* close)(EVT_HANDLE object) = EvtClose;
};

// An event log that makes its calls through `functions`.
std::unique_ptr<IEventLog> MakeEventLog(const EvtFunctions& functions);

}  // namespace qvsky::platform
