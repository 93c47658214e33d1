// Logging through Python's `logging`: messages are formatted in C++ once, and only
// when the logger is enabled for the level.
#pragma once

#include <string>
#include <string_view>
#include <nanobind/nanobind.h>

namespace taloma::rt {

namespace nb = nanobind;

enum LogLevel : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// logger.isEnabledFor(level), answered without a Python call when the logger's class
// keeps logging.Logger's own check and the answer is already cached.
bool logger_enabled(nb::handle logger, int level);
// logger.log(level, msg[, exc_info=exc_info]).
void logger_log(nb::handle logger, int level, std::string_view msg, nb::handle exc_info = nb::handle());

class Logger {
public:
    // Empty name: the root logger. Loggers live for the process, as in `logging`.
    explicit Logger(const char *name);

    bool enabled(int level) const;
    void log(int level, std::string_view msg) const;
    // exc_info: an exception instance (or True for the one being handled).
    void log_exc(int level, std::string_view msg, nb::handle exc_info) const;

    template <class Make>
    void lazy(int level, Make &&make) const {
        if (enabled(level)) log(level, make());
    }
    void debug(std::string_view m) const { log(DEBUG, m); }
    void info(std::string_view m) const { log(INFO, m); }
    void warning(std::string_view m) const { log(WARNING, m); }
    void error(std::string_view m) const { log(ERROR, m); }

    nb::handle py() const { return logger_; }

private:
    PyObject *logger_;
};

// The root logger, for modules whose lines go to `logging` itself.
const Logger &root_logger();

}  // namespace taloma::rt
