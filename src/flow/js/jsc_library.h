#pragma once

// JavaScriptCore is opened on the first script rather than at start: the library and what it
// pulls in (ICU, GLib) are several MB of resident pages that a service whose jobs run no
// script never needs. The declarations come from the installed headers; the calls go through
// the pointers below, so the binary holds no reference to the library.

#include <JavaScriptCore/JavaScript.h>
#include <jsc/jsc.h>

#include "flow/js/jsc_private.h"
#include "util/result.h"

namespace kestrune::flow::js {

#define KESTRUNE_JSC_FUNCTIONS(X)                 \
    X(JSContextGetGlobalObject)                   \
    X(JSContextGetGroup)                          \
    X(JSContextGroupCreate)                       \
    X(JSContextGroupClearExecutionTimeLimit)      \
    X(JSContextGroupRelease)                      \
    X(JSContextGroupSetExecutionTimeLimit)        \
    X(JSEvaluateScript)                           \
    X(JSGetMemoryUsageStatistics)                 \
    X(JSGlobalContextCreateInGroup)               \
    X(JSGlobalContextRelease)                     \
    X(JSObjectCallAsFunction)                     \
    X(JSObjectGetProperty)                        \
    X(JSObjectGetPropertyAtIndex)                 \
    X(JSObjectIsFunction)                         \
    X(JSObjectMake)                               \
    X(JSObjectMakeArray)                          \
    X(JSObjectMakeFunctionWithCallback)           \
    X(JSObjectSetProperty)                        \
    X(JSObjectSetPropertyAtIndex)                 \
    X(JSScriptCreateReferencingImmortalASCIIText) \
    X(JSScriptEvaluate)                           \
    X(JSScriptRelease)                            \
    X(JSStringCreateWithUTF8CString)              \
    X(JSSynchronousGarbageCollectForDebugging)    \
    X(JSStringGetMaximumUTF8CStringSize)          \
    X(JSStringGetUTF8CString)                     \
    X(JSStringRelease)                            \
    X(JSValueGetType)                             \
    X(JSValueIsArray)                             \
    X(JSValueIsObject)                            \
    X(JSValueIsStrictEqual)                       \
    X(JSValueMakeBoolean)                         \
    X(JSValueMakeFromJSONString)                  \
    X(JSValueMakeNull)                            \
    X(JSValueMakeNumber)                          \
    X(JSValueMakeString)                          \
    X(JSValueMakeUndefined)                       \
    X(JSValueToBoolean)                           \
    X(JSValueToNumber)                            \
    X(JSValueToObject)                            \
    X(JSValueToStringCopy)                        \
    X(jsc_options_set_boolean)                    \
    X(jsc_options_set_int)                        \
    X(jsc_options_set_uint)

struct JscLibrary {
#define KESTRUNE_JSC_POINTER(name) decltype(&::name) name = nullptr;
    KESTRUNE_JSC_FUNCTIONS(KESTRUNE_JSC_POINTER)
#undef KESTRUNE_JSC_POINTER
    // WTF::releaseFastMallocFreeMemory: the engine's allocator gives its free pages back to the
    // system. A C++ symbol, so it may be missing in other builds; then nullptr.
    void (*ReleaseFreeMemory)() = nullptr;
    // JSRemoteInspectorSetInspectionEnabledByDefault, nullptr where the build has no remote
    // inspection.
    decltype(&::JSRemoteInspectorSetInspectionEnabledByDefault) SetInspectionEnabledByDefault =
        nullptr;
};

// Opens the library once per process; later calls return the first outcome. The error names
// the library and what the loader said.
Result<void> LoadJsc();

// The functions; only after LoadJsc succeeded.
const JscLibrary& Jsc();

}  // namespace kestrune::flow::js
