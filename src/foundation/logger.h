#pragma once
// The one log of the process: timestamped lines to the console (when usable),
// a size-rotated file beside the node's data, the optional remote debug log and
// an optional line sink. Also owns the last-chance crash handlers.
#include <functional>
#include <string>

class QString;

namespace Logger {

enum Level : int { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3, FATAL = 4 };

void init(const std::string& appName);

void log(Level level, const char* msg, const char* file, int line);
void log(Level level, const QString& msg, const char* file, int line);
void log(Level level, const std::string& msg, const char* file, int line);
void logStd(Level level, const std::string& msg, const char* file, int line);

void flush();
void clearLogs();

QString getLogFilePath();
std::string getLogFilePathStd();

void logEnvironmentDetails();

using LineSink = std::function<void(Level, const std::string&)>;
void setLineSink(LineSink sink, Level minLevel);
void setLineSinkMinLevel(Level minLevel);

// Lock-free, allocation-free append of a bare line (crash paths, re-entry).
void emergencyLogWrite(const char* text);
std::string getCurrentTimeString();

// Remote debug log (see remote_log.cpp).
void setSignalingUrl(const std::string& url);
void setRemoteLoggingEnabled(bool enabled);
void setRemoteContext(const std::string& version, const std::string& nodeId);
std::string redactForRemote(const std::string& text);
int runLogRedactionSelfTest();

namespace detail {
// For tests: receives every message as written (before redaction), at or
// above minLevel, like a line sink. Not used by the node.
void setTestLineTap(LineSink tap, Level minLevel);
// Called by the line writer, outside the log mutex, with every composed line.
void offerRemoteLine(Level level, const std::string& line, const std::string& msg, const char* file);
// The debug-log endpoint derived from the signalling URL ("" when none).
std::string getDebugServerUrl();
// Percent-encoding of every byte but ASCII letters, digits and "-._~".
std::string urlEncode(const std::string& text);
}  // namespace detail

}  // namespace Logger

#define TW_LOG(level, msg) ::Logger::log(::Logger::level, (msg), __FILE__, __LINE__)
