// vesk: the operator's command over libvesk and libveskmon.
//
//   vesk [-v] [-c COMMUNITY] [-t SECONDS] [-r RETRIES] [--platform-retries]
//        [-O nqvs] [--json] COMMAND [ARGUMENTS]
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
#include "output.h"
#include "request.h"
#include "tolk.h"

namespace vesk_tool {

// Prints the message through "%s", so a percent sign in it stays literal. It returns kUsage, which
// lets a caller report and leave in one statement: return usage_error(...).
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

// Returns nullptr on success, otherwise a fixed text naming the first problem. One leading dot is
// accepted. On an error sids may hold the sub-identifiers read so far, so callers should use it
// only after nullptr.
const char *parse_oid(const char *text, std::vector<uint32_t> *sids) {
  sids->clear();
  const char *p = text;
  if (*p == '.') ++p;
  if (*p == '\0') return "empty";
  for (;;) {
    // A digit is required at the start of each sub-identifier, which also refuses "1..3" and a
    // trailing dot as in "1.3.".
    if (*p < '0' || *p > '9') return "expected a decimal sub-identifier";
    uint64_t value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
      // Checked after every digit, so value is at most 4294967295 before the next multiplication
      // by ten and the 64-bit sum cannot wrap, however long the digit string.
      if (value > UINT32_MAX) return "sub-identifier above 4294967295";
      ++p;
    }
    // Tested before the push, so exactly OID_MAX_SUBIDS entries fit and the next one is refused.
    if (sids->size() == OID_MAX_SUBIDS) return "more than 128 sub-identifiers";
    sids->push_back(static_cast<uint32_t>(value));
    if (*p == '\0') break;
    if (*p != '.') return "expected a dot between sub-identifiers";
    ++p;
  }
  if (sids->size() < 2) return "fewer than two sub-identifiers";
  // Reads the first two entries, so it has to follow the size check. The 64-bit product keeps a
  // large first number from wrapping to a small one. "1.3" gives 43 and passes, "2.47" gives 127
  // and passes, "2.48" gives 128 and is refused.
  if (uint64_t{(*sids)[0]} * 40 + (*sids)[1] >= 128)
    return "the first two sub-identifiers must make first * 40 + second below 128";
  return nullptr;
}

// Appends to out without clearing it, and bytes decoded before a bad character stay there when it
// returns false. "0A:1b" appends 0x0A and 0x1B; an empty text appends nothing and succeeds.
bool parse_hex(const char *text, std::vector<unsigned char> *out) {
  // Holds the first digit of a pair until the second arrives; -1 means no pair is open.
  int high = -1;
  for (const char *p = text; *p != '\0'; ++p) {
    const char c = *p;
    if (c == ' ' || c == '\t' || c == '\n' || c == ':') {
      // Separators may stand between bytes but not inside one: "0A 1B" is accepted, "0 A1B" is
      // not.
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
  // An open pair here means an odd number of digits, such as "ABC".
  return high == -1;
}

// Reads base ten only and leaves out untouched on failure. As strtoll does, it accepts leading
// white space and a sign.
bool parse_int32(const char *text, int32_t *out) {
  errno = 0;
  char *end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // The four tests catch, in order, overflow of long long, a text with no number, trailing
  // characters as in "12x", and values that do not fit 32 bits.
  if (errno != 0 || end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX)
    return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// A null oid gives an empty string, just as one of length zero does.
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
  // Room for the longest piece: a space, two hex digits and the terminating null.
  char two[4];
  for (int32_t i = 0; i < os->length; ++i) {
    std::snprintf(two, sizeof two, i == 0 ? "%02X" : " %02X", os->octet_ptr[i]);
    out += two;
  }
  return out;
}

// True only if every octet is printable ASCII, space to tilde. Tabs and line ends make it false,
// and an empty string counts as text.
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
  // Runs before the g_verbose test, so watch_event is given every event even when nothing is
  // printed.
  watch_event(level, module, text);
  if (!g_verbose) return;
  const size_t length = std::strlen(text);
  // Leaves out one trailing newline, since the format adds its own. The length is passed as int
  // because "%.*s" requires that type.
  const int shown = static_cast<int>(length > 0 && text[length - 1] == '\n' ? length - 1 : length);
  std::fprintf(stderr, "vesk: event <%d> %s:%d %.*s\n", level, module, line, shown, text);
}

// The command table, gathered from the families.
std::vector<Command> all_commands() {
  std::vector<Command> all;
  // Copies the session commands first, then the codec ones. This order is the order of the help
  // listing, and find_command takes the first match if a name occurs twice.
  for (const auto *family : {&kSessionCommands, &kCodecCommands}) all.insert(all.end(), family->begin(), family->end());
  return all;
}

void print_usage(const std::vector<Command> &commands) {
  std::printf("usage: vesk [OPTIONS] COMMAND [ARGUMENTS]\n"
              "       vesk help [COMMAND]\n"
              "\n"
              "  -c COMMUNITY        the community of every command (default: VESK_COMMUNITY,\n"
              "                      else harvel); VESK_COMMUNITY keeps it out of the\n"
              "                      process list\n"
              "  -t SECONDS          time-out of one attempt of a request (default 1)\n"
              "  -r RETRIES          attempts after the first (default 5)\n"
              "  --platform-retries  the platform helpers' schedule instead: nine attempts\n"
              "                      of 60 s, 30 s apart, the session opened again after\n"
              "                      every third\n"
              "  -O LETTERS          output: n numeric identifiers, q no type and no \"=\",\n"
              "                      v the value alone, s the last name only (the default)\n"
              "  --json              one JSON document of the bindings (traps: one JSON\n"
              "                      object a line)\n"
              "  -v                  show the libraries' events on standard error\n"
              "  -V, --version       print the version\n"
              "  -h, --help          print this help\n"
              "\n"
              "commands:\n");
  for (const Command &c : commands)
    std::printf("  %s%s%s\n      %s\n", c.name, *c.synopsis ? " " : "", c.synopsis, c.summary);
  std::printf("\n"
              "Exit status: 0 on success, 1 when the operation failed (no answer included),\n"
              "2 on a usage error or when the agent refused a binding (as snmpget).\n");
}

// parse_seconds reads a time-out: a positive decimal number of seconds with
// at most three decimals, up to a day; in milliseconds.
bool parse_seconds(const char *text, int64_t *ms) {
  int64_t whole = 0, fraction = 0, scale = 1000;
  const char *p = text;
  if (*p < '0' || *p > '9') return false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    whole = whole * 10 + (*p - '0');
    // Stopping above one day inside the loop also keeps a long digit string from overflowing
    // whole.
    if (whole > 86400) return false;
  }
  if (*p == '.') {
    ++p;
    if (*p < '0' || *p > '9') return false;
    for (; *p >= '0' && *p <= '9'; ++p) {
      // scale is the worth in milliseconds of the last decimal read, so 1 means three are already
      // used. For "2.5" it drops to 100, fraction becomes 500 and the result is 2500.
      if (scale == 1) return false;
      scale /= 10;
      fraction += (*p - '0') * scale;
    }
  }
  if (*p != '\0') return false;
  *ms = whole * 1000 + fraction;
  // Refuses zero, including "0.000", and what the check on whole seconds lets through, such as
  // "86400.5".
  return *ms > 0 && *ms <= 86400 * 1000;
}

// The result points into the vector, so it is valid only while commands lives and is not changed.
// An unknown name gives nullptr.
const Command *find_command(const std::vector<Command> &commands, const char *name) {
  for (const Command &c : commands) {
    if (std::strcmp(c.name, name) == 0) return &c;
  }
  return nullptr;
}

// argv[0] is the word "help" itself, so argc below 2 means that no command was named.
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
  // Installed before anything else so that events go to show_event from the start; g_verbose is
  // read at each event, so -v can still be set later.
  tolk_set_sink(show_event, nullptr);
  const std::vector<Command> commands = all_commands();

  int first = 1;
  // Options end at the first argument without a leading dash; what follows the command name is
  // left for the command to read.
  for (; first < argc && argv[first][0] == '-'; ++first) {
    const std::string option = argv[first];
    const bool has_value = first + 1 < argc;
    if (option == "-v") {
      g_verbose = true;
    } else if (option == "-c") {
      if (!has_value) return usage_error("option -c needs a value");
      char *given = argv[++first];
      // Must come before the memset below, which wipes the text that given points to.
      g_community = given;
      g_community_given = true;
      // The copy in the argument vector is what other users see of this
      // process (ps, /proc/PID/cmdline): blanked as soon as it is read.
      std::memset(given, 0, std::strlen(given));
      if (g_community.empty()) return usage_error("option -c needs a community, not an empty one");
      if (g_community.size() > OCTET_STRING_MAX_LENGTH)
        return usage_error("community longer than 8192 bytes");
    } else if (option == "-t") {
      if (!has_value) return usage_error("option -t needs a value");
      if (!parse_seconds(argv[++first], &g_timing.timeout_ms))
        return usage_error(std::string("-t wants a number of seconds above 0 and at most 86400, not '") +
                           argv[first] + "'");
    } else if (option == "-r") {
      if (!has_value) return usage_error("option -r needs a value");
      int32_t retries = -1;
      // The increment moves first onto the value, so the message below quotes the value and not
      // "-r".
      if (!parse_int32(argv[++first], &retries) || retries < 0 || retries > 100)
        return usage_error(std::string("-r wants a number from 0 to 100, not '") + argv[first] + "'");
      g_timing.retries = retries;
    } else if (option == "--platform-retries") {
      g_timing.platform_retries = true;
    } else if (option.rfind("-O", 0) == 0) {
      // Takes the letters attached, as in "-Oqv", or from the next argument, as in "-O qv";
      // nullptr means neither is there.
      const char *letters = option.size() > 2 ? argv[first] + 2 : has_value ? argv[++first] : nullptr;
      if (letters == nullptr) return usage_error("option -O needs letters (n q v s)");
      if (!parse_output_letters(letters))
        return usage_error(std::string("-O wants letters of n q v s, not '") + letters + "'");
    } else if (option == "--json") {
      g_format.json = true;
    } else if (option == "-V" || option == "--version") {
      std::printf("vesk %s\n", VESK_TOOL_VERSION);
      return kOk;
    } else if (option == "-h" || option == "--help") {
      print_usage(commands);
      return kOk;
    } else if (option == "--") {
      // The break skips the loop's own increment, so "--" has to be stepped over here.
      ++first;
      break;
    } else {
      return usage_error("unknown option " + option);
    }
  }
  // Read after the options so that -c wins over the environment. An empty variable counts as unset
  // and leaves the default in place.
  if (!g_community_given) {
    const char *setting = std::getenv("VESK_COMMUNITY");
    if (setting != nullptr && *setting != '\0') g_community = setting;
  }
  if (first >= argc) return usage_error("no command given (vesk --help lists the commands)");

  const char *name = argv[first];
  // Handled ahead of the table lookup because help needs the whole table, which a command's run is
  // not given.
  if (std::strcmp(name, "help") == 0) return help(commands, argc - first, argv + first);
  const Command *command = find_command(commands, name);
  if (command == nullptr) return usage_error(std::string("unknown command '") + name + "'");
  // The arguments are shifted so that the command sees its own name as argv[0].
  const int status = command->run(argc - first, argv + first);
  // Output is buffered, so a write error such as a full disk may only show at this flush. It turns
  // a success into a failure, while a status that already reports a problem is kept.
  if (std::fflush(stdout) != 0 && status == kOk) return failure("cannot write the output");
  return status;
}
