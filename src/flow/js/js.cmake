# JavaScriptCore engine for script placeholders, with moment.js and lodash built in.
include(KestruneEmbedText)
pkg_check_modules(JSC REQUIRED IMPORTED_TARGET javascriptcoregtk-4.1)
# Headers only: the engine opens the library on the first script (see jsc_library.h).
kestrune_folder_library(kestrune_js flow/js PUBLIC kestrune_base PRIVATE ${CMAKE_DL_LIBS})
target_include_directories(kestrune_js PRIVATE ${JSC_INCLUDE_DIRS})
kestrune_embed_text(kestrune_js kestrune::flow::js::Moment
                    ${PROJECT_SOURCE_DIR}/node_modules/moment/moment.js)
kestrune_embed_text(kestrune_js kestrune::flow::js::Lodash
                    ${PROJECT_SOURCE_DIR}/node_modules/lodash/lodash.min.js)
kestrune_embed_text(kestrune_js kestrune::flow::js::Runtime ${CMAKE_CURRENT_SOURCE_DIR}/flow/js/runtime.js)
