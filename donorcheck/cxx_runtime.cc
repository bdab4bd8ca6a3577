#include "donorcheck/cxx_runtime.h"

#include <cstdlib>
#include <exception>
#include <string>

#include "platform/process/sysoplog_linux.h"

namespace {

bool gTerminating = false;

// Tells the sysop why the door stops, then aborts (the ending signal's handler gives the
// terminals back). A second call while telling aborts at once.
[[noreturn]] void Terminate() {
  if (!gTerminating) {
    gTerminating = true;
    std::string why = "the door stops: ";
    if (std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        why += std::string("uncaught exception: ") + e.what();
      } catch (...) {
        why += "uncaught exception of a type not derived from std::exception";
      }
    } else {
      why += "std::terminate called";
    }
    LinuxSysopLogLine(why);
  }
  std::abort();
}

}  // namespace

void SetDoorTerminateHandler() { std::set_terminate(Terminate); }
