/*
 * Opens the JavaScriptCore shared library at run time and resolves its functions into one
 * process-wide table. LoadJsc loads on its first call and reports the outcome; Jsc only hands out
 * the table, so LoadJsc must have succeeded before it. After the load nothing writes the table or
 * the error text, so threads read both without a lock.
 */
#include "flow/js/jsc_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace kestrune::flow::js {
namespace {

constexpr const char* kLibraryName = "libjavascriptcoregtk-4.1.so.0";
constexpr const char* kReleaseFreeMemory = "_ZN3WTF27releaseFastMallocFreeMemoryEv";

JscLibrary library;
std::string load_error;

void load() {
    // Kept open for the life of the process: evaluations on any thread may still use it.
    void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        load_error = why != nullptr ? why : kLibraryName;
        return;
    }
    // Filled aside, so a missing required symbol leaves the shared table untouched.
    JscLibrary loaded;
#define KESTRUNE_JSC_RESOLVE(name)                                                 \
    loaded.name = reinterpret_cast<decltype(loaded.name)>(::dlsym(handle, #name)); \
    if (loaded.name == nullptr) {                                                  \
        load_error = std::string(kLibraryName) + ": missing symbol " #name;        \
        return;                                                                    \
    }
    KESTRUNE_JSC_FUNCTIONS(KESTRUNE_JSC_RESOLVE)
#undef KESTRUNE_JSC_RESOLVE
    loaded.ReleaseFreeMemory = reinterpret_cast<void (*)()>(::dlsym(handle, kReleaseFreeMemory));
    // Not checked, like ReleaseFreeMemory: either may be null after a successful load.
    loaded.SetInspectionEnabledByDefault =
        reinterpret_cast<decltype(loaded.SetInspectionEnabledByDefault)>(
            ::dlsym(handle, "JSRemoteInspectorSetInspectionEnabledByDefault"));
    library = loaded;
}

}  // namespace

Result<void> LoadJsc() {
    static std::once_flag once;
    // A failed load returns normally and so counts as done: later calls report the same error
    // without retrying.
    std::call_once(once, load);
    if (!load_error.empty()) {
        return Fail(load_error);
    }
    return {};
}

const JscLibrary& Jsc() {
    return library;
}

}  // namespace kestrune::flow::js
