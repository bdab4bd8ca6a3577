// donorwatch: the sysop's console of a node whose door runs headless. Alone it lists the
// nodes that run; with a node number it attaches this terminal to that node's console.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "donorwatch/dirs.h"
#include "donorwatch/watch.h"
#include "platform/consock/console_dir_linux.h"

namespace {

constexpr char kUsage[] =
    "Usage: donorwatch [--dir DIR] [NODE]\n"
    "       donorwatch -h | --help | --version\n"
    "\n"
    "The sysop's console of a headless donorcheck node. Without NODE it lists the\n"
    "nodes whose door offers its console; with NODE it shows that node's screen here\n"
    "and types as its local keyboard. NODE-N names one socket of a node's\n"
    "(node1-2.sock).\n"
    "\n"
    "Switches:\n"
    "  --dir DIR    the doors' console directory (default: DONORCHECK_CONSOLE_DIR,\n"
    "               else $XDG_RUNTIME_DIR/donorcheck, else donorcheck-UID in the\n"
    "               temporary directory)\n"
    "\n"
    "Keys while attached:\n"
    "  ALT-C        chat with the caller (again, or ESC, to close it)\n"
    "  Ctrl-C       the local Ctrl-Break: the door ends with 255\n"
    "  Ctrl-]       detach; the door goes on\n"
    "\n"
    "Exit status:\n"
    "  0    listed, detached or the door ended\n"
    "  1    no door on the node, its socket or directory not trusted, the watcher\n"
    "       refused, the connection lost, the directory missing or unreadable\n"
    "  2    wrong usage\n"
    "\n"
    "See donorwatch(1) and donorcheck(1).\n";

void Usage(FILE* to) { std::fputs(kUsage, to); }

}  // namespace

int main(int argc, char** argv) {
  // A door that refuses closes at once: the refusal is still there to read after a
  // write to it fails.
  signal(SIGPIPE, SIG_IGN);
  std::string dir, node;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("donorwatch %s\n", DOOR_VERSION);
      return 0;
    }
    if (a == "--dir" || a == "-d") {
      if (++i >= argc) {
        std::fprintf(stderr, "donorwatch: %s needs a directory\n", a.c_str());
        Usage(stderr);
        return 2;
      }
      dir = argv[i];
    } else if (a.starts_with("--dir=")) {
      dir = a.substr(6);
    } else if (!a.empty() && a[0] != '-' && node.empty()) {
      node = a;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "donorwatch: unknown option \"%s\"\n", a.c_str());
      Usage(stderr);
      return 2;
    } else {
      std::fprintf(stderr, "donorwatch: one node at a time (\"%s\" and \"%s\")\n", node.c_str(),
                   a.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (dir.empty()) dir = ConsoleDirectoryPath();
  // "/tmp/donorcheck-1001/" is the directory itself, never what a link there points to.
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const WatchDirs found = FindWatchDirs(dir);
  // Said before anything else: a directory not what its name says is someone's trap.
  if (!found.untrusted.empty()) std::fprintf(stderr, "donorwatch: %s\n", found.untrusted.c_str());
  if (found.dirs.empty()) {
    if (found.untrusted.empty() && node.empty())
      std::fprintf(stderr, "donorwatch: the console directory %s does not exist\n", dir.c_str());
    else if (found.untrusted.empty())
      std::fprintf(stderr, "donorwatch: no door runs on node %s (%s does not exist)\n",
                   node.c_str(), dir.c_str());
    return 1;
  }
  return node.empty() ? ListNodes(found.dirs, dir) : AttachNode(found.dirs, dir, node);
}
