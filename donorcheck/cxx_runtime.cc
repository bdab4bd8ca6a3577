// The door's own pieces of the C++ runtime, for its static link. Nothing in the door
// catches an exception: one thrown ends the door through std::terminate, with these as
// with the runtime's own. What they leave out is what every waiting door would pay for:
// the runtime's allocator of exceptions keeps a 71 KB emergency pool on the heap from
// before main (the pages around it stay the door's own), and its default terminate
// handler links the name demangler (44 KB of code) and writes to standard error, which
// boards forward to the caller.
#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include "platform/process/sysoplog_linux.h"

namespace {

// Room kept before each exception for the runtime's header (128 bytes with g++ 12 on
// x86-64), which it writes just below the object; twice that, a multiple of the
// object's alignment.
constexpr std::size_t kHeaderRoom = 256;

bool gTerminating = false;
bool gNoRoom = false;  // an exception found no memory

// Tells the sysop why the door stops, then aborts (the ending signal's handler gives the
// terminals back). A second call while telling (memory ran out) aborts at once.
[[noreturn]] void Terminate() {
  if (!gTerminating) {
    gTerminating = true;
    std::string why = "the door stops: ";
    if (gNoRoom) {
      why += "no memory left for an exception";
    } else if (std::type_info* type = abi::__cxa_current_exception_type()) {
      try {
        throw;
      } catch (const std::exception& e) {
        why += std::string("uncaught exception: ") + e.what();
      } catch (...) {
        why += std::string("uncaught exception of type ") + type->name();
      }
    } else {
      why += "std::terminate called";
    }
    LinuxSysopLogLine(why);
  }
  std::abort();
}

}  // namespace

// The handler std::terminate calls until std::set_terminate names another; the
// runtime's own definition (the verbose handler) is not linked.
namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = Terminate;
}

extern "C" void* __cxxabiv1::__cxa_allocate_exception(std::size_t size) noexcept {
  char* block = static_cast<char*>(std::malloc(size + kHeaderRoom));
  if (!block) {
    gNoRoom = true;
    std::terminate();
  }
  std::memset(block, 0, kHeaderRoom);
  return block + kHeaderRoom;
}

extern "C" void __cxxabiv1::__cxa_free_exception(void* object) noexcept {
  std::free(static_cast<char*>(object) - kHeaderRoom);
}
