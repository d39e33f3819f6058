# Warnings and sanitizers for kestrune's own targets only; third-party code keeps its flags.
function(kestrune_target_defaults target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
    if(KESTRUNE_SANITIZE)
        target_compile_options(${target} PRIVATE -fsanitize=${KESTRUNE_SANITIZE} -fno-omit-frame-pointer
                                                 -fno-sanitize-recover=all
                                                 # GCC 12 reports false positives in libstdc++
                                                 # (std::function, std::optional) under sanitizers.
                                                 -Wno-maybe-uninitialized)
        if(KESTRUNE_SANITIZE MATCHES "undefined")
            # JavaScriptCore is built without RTTI: the vptr check fails on shared_ptr control
            # blocks it creates and our objects release.
            target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
        endif()
        if(KESTRUNE_SANITIZE MATCHES "thread")
            # Asio's fences are not modelled by TSan; GCC warns about every use.
            target_compile_options(${target} PRIVATE -Wno-tsan)
        endif()
        target_link_options(${target} PRIVATE -fsanitize=${KESTRUNE_SANITIZE})
    endif()
endfunction()
