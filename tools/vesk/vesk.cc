// vesk: the operator's command over libvesk and libveskmon.
//
//   vesk [-v] [-c COMMUNITY] COMMAND [ARGUMENTS]
//
// Each command is one entry of a table (see cli.h); main picks it by name.
// Exit status 0 on success, 1 when the operation failed and 2 when the
// command line was wrong, with one line on standard error saying why. The
// libraries' events reach standard error only with -v.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "tolk.h"

namespace vesk_tool {

int usage_error(const std::string &message) {
  std::fprintf(stderr, "vesk: %s\n", message.c_str());
  return kUsage;
}

int failure(const std::string &message) {
  std::fflush(stdout);  // what was printed comes first
  std::fprintf(stderr, "vesk: %s\n", message.c_str());
  return kFailure;
}

void print_command_usage(const Command &command) {
  std::printf("usage: vesk %s%s%s\n  %s\n", command.name, *command.synopsis ? " " : "",
              command.synopsis, command.summary);
}

const char *parse_oid(const char *text, std::vector<uint32_t> *sids) {
  sids->clear();
  const char *p = text;
  if (*p == '.') ++p;
  if (*p == '\0') return "empty";
  for (;;) {
    if (*p < '0' || *p > '9') return "expected a decimal sub-identifier";
    uint64_t value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
      if (value > UINT32_MAX) return "sub-identifier above 4294967295";
      ++p;
    }
    if (sids->size() == OID_MAX_SUBIDS) return "more than 128 sub-identifiers";
    sids->push_back(static_cast<uint32_t>(value));
    if (*p == '\0') break;
    if (*p != '.') return "expected a dot between sub-identifiers";
    ++p;
  }
  if (sids->size() < 2) return "fewer than two sub-identifiers";
  if (uint64_t{(*sids)[0]} * 40 + (*sids)[1] >= 128)
    return "the first two sub-identifiers must make first * 40 + second below 128";
  return nullptr;
}

bool parse_hex(const char *text, std::vector<unsigned char> *out) {
  int high = -1;
  for (const char *p = text; *p != '\0'; ++p) {
    const char c = *p;
    if (c == ' ' || c == '\t' || c == '\n' || c == ':') {
      if (high != -1) return false;
      continue;
    }
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    if (high == -1) {
      high = digit;
    } else {
      out->push_back(static_cast<unsigned char>(high * 16 + digit));
      high = -1;
    }
  }
  return high == -1;
}

bool parse_int32(const char *text, int32_t *out) {
  errno = 0;
  char *end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX)
    return false;
  *out = static_cast<int32_t>(value);
  return true;
}

std::string dotted(const OID *oid) {
  std::string out;
  for (int32_t i = 0; oid != nullptr && i < oid->length; ++i) {
    if (i != 0) out += '.';
    out += std::to_string(oid->oid_ptr[i]);
  }
  return out;
}

std::string hex_of(const OctetString *os) {
  std::string out;
  char two[4];
  for (int32_t i = 0; i < os->length; ++i) {
    std::snprintf(two, sizeof two, i == 0 ? "%02X" : " %02X", os->octet_ptr[i]);
    out += two;
  }
  return out;
}

bool is_text(const OctetString *os) {
  for (int32_t i = 0; i < os->length; ++i) {
    const unsigned char c = os->octet_ptr[i];
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::string address_of(const OctetString *os) {
  if (os->length != 4) return hex_of(os);
  return std::to_string(os->octet_ptr[0]) + "." + std::to_string(os->octet_ptr[1]) + "." +
         std::to_string(os->octet_ptr[2]) + "." + std::to_string(os->octet_ptr[3]);
}

}  // namespace vesk_tool

namespace {

using namespace vesk_tool;

bool g_verbose = false;

// show_event is the event logger's sink for the whole run: with -v each
// event becomes one line on standard error; otherwise the tool's own line
// says what went wrong and the events are dropped.
void show_event(void *, int level, const char *module, int line, const char *text) {
  watch_event(level, module, text);
  if (!g_verbose) return;
  const size_t length = std::strlen(text);
  const int shown = static_cast<int>(length > 0 && text[length - 1] == '\n' ? length - 1 : length);
  std::fprintf(stderr, "vesk: event <%d> %s:%d %.*s\n", level, module, line, shown, text);
}

// The command table, gathered from the families.
std::vector<Command> all_commands() {
  std::vector<Command> all;
  for (const auto *family : {&kSessionCommands, &kCodecCommands}) all.insert(all.end(), family->begin(), family->end());
  return all;
}

void print_usage(const std::vector<Command> &commands) {
  std::printf("usage: vesk [-v] [-c COMMUNITY] COMMAND [ARGUMENTS]\n"
              "       vesk help [COMMAND]\n"
              "\n"
              "  -c COMMUNITY  the community of the session commands (default: the\n"
              "                library's, VESK_COMMUNITY or harvel)\n"
              "  -v            show the libraries' events on standard error\n"
              "\n"
              "commands:\n");
  for (const Command &c : commands)
    std::printf("  %s%s%s\n      %s\n", c.name, *c.synopsis ? " " : "", c.synopsis, c.summary);
  std::printf("\n"
              "Exit status: 0 on success, 1 when the operation failed, 2 on a usage error.\n");
}

const Command *find_command(const std::vector<Command> &commands, const char *name) {
  for (const Command &c : commands) {
    if (std::strcmp(c.name, name) == 0) return &c;
  }
  return nullptr;
}

int help(const std::vector<Command> &commands, int argc, char **argv) {
  if (argc < 2) {
    print_usage(commands);
    return kOk;
  }
  const Command *command = find_command(commands, argv[1]);
  if (command == nullptr) return usage_error(std::string("unknown command '") + argv[1] + "'");
  print_command_usage(*command);
  return kOk;
}

}  // namespace

int main(int argc, char **argv) {
  tolk_set_sink(show_event, nullptr);
  const std::vector<Command> commands = all_commands();

  int first = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    const std::string option = argv[first];
    if (option == "-v") {
      g_verbose = true;
    } else if (option == "-c") {
      if (first + 1 >= argc) return usage_error("option -c needs a value");
      g_community = argv[++first];
      if (std::strlen(g_community) > OCTET_STRING_MAX_LENGTH)
        return usage_error("community longer than 8192 bytes");
    } else if (option == "-h" || option == "--help") {
      print_usage(commands);
      return kOk;
    } else if (option == "--") {
      ++first;
      break;
    } else {
      return usage_error("unknown option " + option);
    }
  }
  if (first >= argc) return usage_error("no command given (vesk --help lists the commands)");

  const char *name = argv[first];
  if (std::strcmp(name, "help") == 0) return help(commands, argc - first, argv + first);
  const Command *command = find_command(commands, name);
  if (command == nullptr) return usage_error(std::string("unknown command '") + name + "'");
  const int status = command->run(argc - first, argv + first);
  if (std::fflush(stdout) != 0 && status == kOk) return failure("cannot write the output");
  return status;
}
