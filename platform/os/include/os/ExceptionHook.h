#pragma once
// The exception-hook component: an object that, once hooked, reports a crash of the
// process before it dies. Here it catches the crash signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT), writes the signal and a backtrace to standard error and to syslog,
// and lets the signal take its default course. Unhook puts the earlier handlers back.
// The component is reached through CoCreateInstance once it is registered.

#include "com/ClassRegistry.h"
#include "com/Guid.h"
#include "com/Unknown.h"

namespace os {

inline constexpr com::CLSID CLSID_HookException = com::MakeGuid("EE000CEE-DF59-44D5-9050-D9878FDCC7E6");

struct IHookException : com::IUnknown {
    static constexpr com::IID iid = com::MakeGuid("D297EBA8-FCDE-49B3-8C22-4CE4BE119F49");

    // isService: 1 when the process runs as a service; the other two are passed through.
    virtual com::HRESULT Hook(int isService, int reserved1, int reserved2) = 0;
    virtual com::HRESULT Unhook() = 0;

protected:
    ~IHookException() = default;
};

// Makes the component available to CoCreateInstance while the registration lives.
com::ClassRegistration RegisterHookException();

}  // namespace os
