// The ports of the platform's SNMP programs, looked up once in the services
// database, and the process title of an agent program.

#include "vesk/getport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "internal/alloc.h"
#include "internal/diag.h"

namespace {

constexpr char kModule[] = "getport";

// One remembered port: where it is looked up, what is said about it, and
// the answer once it is known.
struct Service {
  const char *function;
  const char *name;
  int builtin;
  const char *found_text;    // "%s": function, "%d": port, "%s": service
  const char *builtin_text;  // "%d": port
  bool looked_up;
  int port;
};

Service orv_port{"GetORVSNMPPort", "orv_lum", ORV_SNMP_PORT,
                 "%s: snmp port is %d from %s in /etc/services\n",
                 "snmp port is %d from #define ORV_SNMP_PORT\n", false, 0};
Service snmp_port{"GetSNMPPort", "snmp", SNMP_PORT,
                  "%s: snmp port is %d from %s in /etc/services\n",
                  "snmp port is %d from #define SNMP_PORT\n", false, 0};
Service trap_port{"GetSNMPTrapPort", "snmp-trap", SNMP_TRAP_PORT,
                  "%s: trap port %d from %s in /etc/services\n",
                  "trap port is %d from #define SNMP_TRAP_PORT\n", false, 0};

// port_of answers with the remembered port, looking the service up the
// first time.
int port_of(Service &s) {
  if (s.looked_up) return s.port;
  servent entry;
  servent *found = nullptr;
  char work[256];
  getservbyname_r(s.name, "udp", &entry, work, sizeof work, &found);
  if (found != nullptr) {
    s.port = ntohs(static_cast<uint16_t>(found->s_port));
    VESK_LOG(7, s.found_text, s.function, s.port, s.name);
  } else {
    VESK_LOG(4, "%s: no %s entry in /etc/services: %s", s.function, s.name, vesk::errtext());
    s.port = s.builtin;
    VESK_LOG(7, s.builtin_text, s.port);
  }
  s.looked_up = true;
  return s.port;
}

// run_end extends a run of adjacent strings that ends at the NUL *end with
// the strings that follow on from it, in order, and returns where the run
// then ends. all_adjacent tells whether every string of the list joined.
char *run_end(char *end, char *const *strings, std::size_t count, bool *all_adjacent) {
  *all_adjacent = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (strings[i] != end + 1) return end;
    end = strings[i] + std::strlen(strings[i]);
  }
  *all_adjacent = true;
  return end;
}

// copy_environment returns a new vector of copies of the count strings of
// envp, null-terminated, or null having logged.
//
// The vector and the strings become the process's environment, which owns
// them from then on: they are C allocator blocks.
char **copy_environment(char *const *envp, std::size_t count) {
  char **copy = count < SIZE_MAX / sizeof(char *)
                    ? static_cast<char **>(vesk::allocate_c((count + 1) * sizeof(char *)))
                    : nullptr;
  if (copy == nullptr) {
    VESK_LOG(3, "can't duplicate environment: malloc: %s\n", vesk::errtext());
    return nullptr;
  }
  for (std::size_t i = 0; i <= count; ++i) copy[i] = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = std::strlen(envp[i]) + 1;
    copy[i] = static_cast<char *>(vesk::allocate_c(size));
    if (copy[i] == nullptr) {
      VESK_LOG(3, "can't duplicate environment string\n");
      for (std::size_t j = 0; j < i; ++j) vesk::release_c(copy[j]);
      vesk::release_c(copy);
      return nullptr;
    }
    std::memcpy(copy[i], envp[i], size);
  }
  return copy;
}

}  // namespace

int GetORVSNMPPort(void) { return port_of(orv_port); }

int GetSNMPPort(void) { return port_of(snmp_port); }

int GetSNMPTrapPort(void) { return port_of(trap_port); }

int SetUpEnviron(int argc, char **argv, char **envp) {
  const int port = GetSNMPPort();
  if (argc <= 0) return 0;

  // The area runs from argv[0] to the NUL of the last argument, or of the
  // last environment string when the environment follows the arguments. A
  // string that does not follow on from the one before it (a vector the
  // caller built, a variable set since the start) ends the area there, so
  // that nothing but the strings of the area is ever written.
  char *const area = argv != nullptr ? argv[0] : nullptr;
  char *end = area;
  bool arguments_adjacent = false;
  if (area != nullptr)
    end = run_end(area + std::strlen(area), argv + 1, static_cast<std::size_t>(argc - 1),
                  &arguments_adjacent);

  if (envp != nullptr) {
    std::size_t count = 0;
    while (envp[count] != nullptr) ++count;
    char **copy = copy_environment(envp, count);
    if (copy == nullptr) return -1;
    if (arguments_adjacent && count != 0) {
      bool all = false;
      end = run_end(end, envp, count, &all);
    }
    environ = copy;
  }
  if (area == nullptr) return 0;

  char title[256];
  std::snprintf(title, sizeof title, "%s (%d)", area, port);
  const std::ptrdiff_t length = end - area;  // L
  const std::ptrdiff_t room = length - 2;    // A
  const std::ptrdiff_t t = static_cast<std::ptrdiff_t>(std::strlen(title));
  if (t >= room) return 0;
  std::memcpy(area, title, static_cast<std::size_t>(t) + 1);
  std::memset(area + t + 1, ' ', static_cast<std::size_t>(room - 1 - t));
  return 0;
}
