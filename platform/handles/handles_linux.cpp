// Closing a Linux handle deletes the backend object behind it; its destructor releases what it holds.
#include "platform/handles/handle_object_linux.h"

namespace qvsky::platform {

void CloseNativeHandle(NativeHandle handle) { delete static_cast<HandleObject*>(handle); }

void CloseServiceControlHandle(ServiceControlHandle handle) { delete static_cast<HandleObject*>(handle); }

}  // namespace qvsky::platform
