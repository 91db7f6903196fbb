#pragma once
// Creation of an exported object: construct it, aggregate the free-threaded marshaler
// when the system offers one, and hand out its unknown with the count still at 0.

#include "kr/KRUnknown.h"
#include "kr/ModuleRegistry.h"

namespace kr {

// Signature of the system's CoCreateFreeThreadedMarshaler.
using CreateMarshalerFunction = HRESULT (*)(IKRUnknown* outer, IKRUnknown** marshaler);

inline CreateMarshalerFunction FindFreeThreadedMarshaler() {
    return reinterpret_cast<CreateMarshalerFunction>(
        ModuleRegistry::GetProc("Ole32.dll", "CoCreateFreeThreadedMarshaler"));
}

// Never throws: any failure gives null.
template <typename T>
IKRUnknown* CreateObject(CreateMarshalerFunction createMarshaler) noexcept {
    try {
        auto* object = new KRClass<T>();
        if (createMarshaler && createMarshaler(object->OuterUnknown(), object->MarshalerSlot()) != S_OK) {
            object->DeleteThis();
            return nullptr;
        }
        return object->OuterUnknown();
    } catch (...) {
        return nullptr;
    }
}

template <typename T>
IKRUnknown* CreateObject() noexcept {
    try {
        return CreateObject<T>(FindFreeThreadedMarshaler());
    } catch (...) {
        return nullptr;
    }
}

}  // namespace kr
