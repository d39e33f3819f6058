#pragma once

// The execution time limit of a context group. libjavascriptcoregtk exports these functions, but
// declares them only in JSContextRefPrivate.h, which the development package does not install;
// the declarations below match that header.

#include <JavaScriptCore/JavaScript.h>

extern "C" {

typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);

JS_EXPORT void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group,
                                                   double limit,
                                                   JSShouldTerminateCallback callback,
                                                   void* context);
JS_EXPORT void JSContextGroupClearExecutionTimeLimit(JSContextGroupRef group);

}  // extern "C"

// A script compiled once per context group and run in any of its contexts
// (JSScriptRefPrivate.h, likewise not installed). The immortal-text form references the bytes
// without copying them; they must be ASCII and outlive the script.
extern "C" {

typedef struct OpaqueJSScript* JSScriptRef;

JS_EXPORT JSScriptRef JSScriptCreateReferencingImmortalASCIIText(JSContextGroupRef group,
                                                                 JSStringRef url,
                                                                 int starting_line_number,
                                                                 const char* source,
                                                                 size_t length,
                                                                 JSStringRef* error_message,
                                                                 int* error_line);
JS_EXPORT void JSScriptRelease(JSScriptRef script);
JS_EXPORT JSValueRef JSScriptEvaluate(JSContextRef ctx,
                                      JSScriptRef script,
                                      JSValueRef this_value,
                                      JSValueRef* exception);

}  // extern "C"

// Heap figures of a context's VM and a full collection on the calling thread (JSBasePrivate.h,
// likewise not installed). The statistics object holds "heapSize" (bytes in use, strings' and
// buffers' storage included) and "heapCapacity" (bytes the heap holds).
extern "C" {

JS_EXPORT JSObjectRef JSGetMemoryUsageStatistics(JSContextRef ctx);
JS_EXPORT void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);

}  // extern "C"

// Whether new global objects may be inspected from a remote debugger (JSRemoteInspector.h,
// likewise not installed). Builds without remote inspection may not export it.
extern "C" {

JS_EXPORT void JSRemoteInspectorSetInspectionEnabledByDefault(bool enabled);

}  // extern "C"
