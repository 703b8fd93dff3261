// Linux backend only: every NativeHandle the Linux backends give out points to one of these.
#pragma once

#include "platform/handles/handles.h"

namespace qvsky::platform {

class HandleObject {
public:
    virtual ~HandleObject() = default;
};

template <typename T>
T* HandleAs(NativeHandle handle) {
    return IsUsableHandle(handle) ? dynamic_cast<T*>(static_cast<HandleObject*>(handle)) : nullptr;
}

}  // namespace qvsky::platform
