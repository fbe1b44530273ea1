// Xray import: the two entries the rest of the engine calls.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ost::xrayconv {

// True when `input` reads as Xray client configuration with at least one
// configuration in it.
bool LooksLikeXray(std::string_view input);

// Converts Xray client configuration into a complete mihomo configuration
// document. Errors: "не похоже на Xray-конфигурацию: %w" (unreadable input),
// "в данных нет Xray-конфигураций" (no configuration), "не удалось
// сконвертировать ни одного узла" (no proxy produced). Every diagnostic of the
// conversion goes to the warning log (SetWarningLog) as one line.
Result<std::string> ToMihomoYAML(std::string_view input);

// Installs the process-wide receiver of conversion warnings (the application
// log's warning level). Thread-safe; an empty function discards warnings.
void SetWarningLog(std::function<void(const std::string&)> log);

}  // namespace ost::xrayconv
