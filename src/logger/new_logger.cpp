/*
 * Turns the log configuration into the logger's settings: level and format first, then one writer
 * chosen by output name. An error from the rotating writer returns before SetOutput, so the
 * previous output stays in place.
 */
#include "logger/new_logger.h"

#include "logger/logger.h"
#include "logger/rotate.h"

namespace kestrune::logger {

Result<CleanFunc> NewLogger(const config::Log& cfg) {
    SetLevel(cfg.Level);
    SetFormatter(cfg.Format);
    if (cfg.Output == "stdout") {
        SetOutput(StdoutWriter());
    } else if (cfg.Output == "stderr") {
        SetOutput(StderrWriter());
    } else if (cfg.Output == "file" && !cfg.OutputFile.empty()) {
        auto writer = RotateWriter::New({
            .path = cfg.OutputFile,
            .max_age = cfg.MaxAge,
            .rotation_time = cfg.RotationTime,
            .rotation_size = cfg.RotationSize,
            .rotation_count = cfg.RotationCount,
        });
        // New only checks the options; a path that cannot be opened shows up at the first line
        // written.
        if (!writer) {
            return Fail(writer.error());
        }
        SetOutput(std::move(*writer));
    }
    return CleanFunc([] {});
}

}  // namespace kestrune::logger
