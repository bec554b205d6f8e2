// cli.h: what the vesk commands share: exit statuses, the command table's
// record, error reporting and the printing of values.
#ifndef VESK_TOOL_CLI_H
#define VESK_TOOL_CLI_H

#include <cstdint>
#include <string>
#include <vector>

#include "vesk.h"

namespace vesk_tool {

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFailure = 1;  // the operation failed
constexpr int kUsage = 2;    // the command line was wrong; nothing was done
constexpr int kRefused = 2;  // the agent refused a binding (as snmpget and snmpset)

// Command: one entry of the command table. run gets the command's own
// arguments, argv[0] being the command's name.
struct Command {
  const char *name;
  const char *synopsis;  // the arguments, as the usage shows them
  const char *summary;   // one line
  int (*run)(int argc, char **argv);
};

// The commands of each family, in the order the usage lists them.
extern const std::vector<Command> kCodecCommands;
extern const std::vector<Command> kSessionCommands;

// The community of every command: -c, else VESK_COMMUNITY, else the
// library's default; g_community_given when -c gave it.
extern std::string g_community;
extern bool g_community_given;

// watch_event sees every event of the libraries, so that the session
// commands can say on standard error when a retry wrapper waits.
void watch_event(int level, const char *module, const char *text);

// usage_error prints "vesk: <message>" and a hint on standard error and
// returns kUsage; failure prints "vesk: <message>" and returns kFailure.
int usage_error(const std::string &message);
int failure(const std::string &message);

// print_command_usage prints the synopsis of one command on standard output.
void print_command_usage(const Command &command);

// parse_oid reads a dotted identifier into sids, or returns why it cannot:
// two to 128 decimal sub-identifiers of 32 bits, an optional leading dot,
// and first two that the encoder can put in its one first octet.
const char *parse_oid(const char *text, std::vector<uint32_t> *sids);
// parse_hex appends the octets of text, pairs of hex digits with optional
// white space or colons between the pairs; false for anything else.
bool parse_hex(const char *text, std::vector<unsigned char> *out);
// parse_int32 reads a signed 32-bit decimal number, and nothing else.
bool parse_int32(const char *text, int32_t *out);

std::string dotted(const OID *oid);
std::string hex_of(const OctetString *os);
// is_text: every byte printable ASCII.
bool is_text(const OctetString *os);
std::string address_of(const OctetString *os);

}  // namespace vesk_tool

#endif  // VESK_TOOL_CLI_H
