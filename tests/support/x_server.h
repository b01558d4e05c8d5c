#pragma once
// A private X server for the window's screen tests: Xvfb on a display it
// picks itself, reachable only through its local socket, stopped by its pid.
#include <string>
#include <sys/types.h>

namespace tw_test {

class XServer {
 public:
  XServer() = default;
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // Starts "Xvfb -displayfd N -nolisten tcp -screen 0 1600x1000x24" (or the
  // screen given, "WxHxD") and waits for the display number it reports.
  // False, with error() saying why, when Xvfb is missing or did not come up
  // within the time-out.
  bool start(int timeoutMs = 15000, const std::string& screen = "1600x1000x24");
  // Ends the server (SIGTERM, then SIGKILL after 3 s) and reaps it.
  void stop();

  // ":N" once started.
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace tw_test
