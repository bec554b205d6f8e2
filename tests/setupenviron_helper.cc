// Started by getport_test with an argument and environment area that the
// system laid out: reads from standard input how to call SetUpEnviron
// ("<argc to pass> env" or "<argc to pass> null" for envp), calls it on the
// area it was given, and writes to standard output what became of the area,
// of environ and of the logger's events:
//
//     result <n>
//     area <hex of the bytes from argv[0] to the area's final NUL>
//     replaced <1 when environ is a new vector>
//     env <hex of one string of environ>      (each, in order)
//     event <level> <module> <hex of text>    (each, in order)
//     shown <hex of the first string of /proc/self/cmdline>
//
// Each hex text is preceded by '-', so that an empty one still shows.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tolk.h"
#include "vesk/getport.h"

namespace {

struct Event {
  int level;
  std::string module, text;
};
std::vector<Event> events;

void sink(void *, int level, const char *module, int, const char *text) {
  events.push_back({level, module, text});
}

std::string hex(const char *p, std::size_t n) {
  std::string out = "-";
  char two[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(p[i]));
    out += two;
  }
  return out;
}

}  // namespace

int main(int argc, char **argv, char **envp) {
  int pass_argc = 0;
  char env_mode[8] = {};
  if (std::scanf("%d %7s", &pass_argc, env_mode) != 2) return 2;
  if (argc < 1) return 2;

  // The area as the system laid it out: the arguments, then the
  // environment strings, one after another.
  char *start = argv[0];
  char *last = argv[argc - 1];
  for (char **e = envp; *e != nullptr; ++e) last = *e;
  const std::size_t size = static_cast<std::size_t>(last + std::strlen(last) + 1 - start);

  char **const old_environ = environ;
  tolk_set_sink(sink, nullptr);
  const int result =
      SetUpEnviron(pass_argc, argv, std::strcmp(env_mode, "env") == 0 ? envp : nullptr);
  tolk_set_sink(nullptr, nullptr);

  std::printf("result %d\n", result);
  std::printf("area %s\n", hex(start, size).c_str());
  std::printf("replaced %d\n", environ != old_environ ? 1 : 0);
  for (char **e = environ; *e != nullptr; ++e)
    std::printf("env %s\n", hex(*e, std::strlen(*e)).c_str());
  for (const Event &e : events)
    std::printf("event %d %s %s\n", e.level, e.module.c_str(),
                hex(e.text.data(), e.text.size()).c_str());
  // What process listings show.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string shown;
  std::getline(cmdline, shown, '\0');
  std::printf("shown %s\n", hex(shown.data(), shown.size()).c_str());
  return 0;
}
