// vesk-trapsink: command line of the trap sink.

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sink.h"

namespace {

// Turns the command line into a trapsink::Options and hands it to trapsink::run, whose result
// becomes the exit status. Each numeric argument passes through parse_number with its own base and
// range, and the first bad one ends the program through usage_error before anything is started.
// The limits stated in this text are repeated as literals in main, so the two must be changed
// together.
constexpr char kUsage[] =
    "usage: vesk-trapsink [-a ADDRESS] [-w PORT_FILE] [-m MODE] [-t STALL_MS]\n"
    "                     [-b BYTES] [-r BYTES] [-k SECONDS] PORT PATH\n"
    "\n"
    "Receives SNMP trap datagrams on UDP port PORT of ADDRESS and forwards each\n"
    "one, as a framed record, to every client connected to the UNIX-domain\n"
    "stream socket PATH. A record is the sender's IPv4 address (4 bytes) and\n"
    "port (2 bytes), both in network order, the message length N as a signed\n"
    "32-bit integer in host order, then the N bytes of the datagram.\n"
    "\n"
    "Datagrams that are empty or larger than 8192 bytes (the size of the\n"
    "readers' buffers) are dropped with a diagnostic.\n"
    "\n"
    "At most 64 clients are served at once; more are refused with a\n"
    "diagnostic. A client that has gone makes room at once.\n"
    "\n"
    "While no client is connected, the records of the traps received are kept\n"
    "for the first client that connects: it gets them, in order, before any\n"
    "new one; clients that connect later get only new traps. The records kept\n"
    "are those of the last SECONDS (-k), in at most half of BYTES (-b), the\n"
    "oldest dropped first; the records dropped unheard are counted and\n"
    "reported at most once a second.\n"
    "\n"
    "  PORT          UDP port; 0 picks a free one\n"
    "  PATH          the clients' socket, at most 107 bytes; a socket left\n"
    "                there by a sink that died is replaced, a live one is not\n"
    "  -a ADDRESS    dotted IPv4 address to receive on (default 127.0.0.1)\n"
    "  -w PORT_FILE  write the port there once listening (removed at exit)\n"
    "  -m MODE       octal permissions of PATH (default 0660)\n"
    "  -t STALL_MS   drop a client that takes no data for this long while\n"
    "                records wait for it (default 5000)\n"
    "  -b BYTES      drop a client for which more than BYTES of records\n"
    "                wait (default 1048576, at least 65536); no more than\n"
    "                that is held for one client\n"
    "  -r BYTES      receive buffer of the UDP socket (default 4194304, at\n"
    "                least 4096); past net.core.rmem_max only a privileged\n"
    "                sink gets it, any other the ceiling\n"
    "  -k SECONDS    keep the records of the last SECONDS for the first\n"
    "                client while none is connected (default 35, at most\n"
    "                3600); 0 keeps none\n"
    "\n"
    "Datagrams that the kernel dropped before the sink read them (its\n"
    "receive buffer full) are counted and reported at most once every 10 s.\n"
    "Repeated events of one kind (connections, refused connections and\n"
    "datagrams, dropped clients) are written at most once a second; a line\n"
    "that stands for others ends with \"(N more suppressed)\".\n"
    "\n"
    "Prints \"ready ADDRESS:PORT PATH\" once listening. SIGTERM, SIGINT and\n"
    "SIGHUP stop it; it then removes PATH. Events go to the event logger\n"
    "(TOLK_LOG; standard error when unset).\n";

// The result is the exit status for a bad command line; main returns it directly.
int usage_error(const char *what) {
  std::fprintf(stderr, "vesk-trapsink: %s\n%s", what, kUsage);
  return 2;
}

// parse_number reads a whole decimal (or, with base 8, octal) number
// between low and high.
bool parse_number(const char *text, int base, long low, long high, long *out) {
  // strtol would read an empty text as 0 and leave end at its terminator, so without this test an
  // empty argument would pass wherever 0 is in range.
  if (*text == '\0') return false;
  char *end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so a value left from
  // an earlier call would make a good number fail.
  errno = 0;
  const long value = std::strtol(text, &end, base);
  // Trailing characters are refused, so "80x" is not taken as 80. On failure out keeps its old
  // value.
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  // The empty entry ends the table for getopt_long.
  static const option kLong[] = {{"help", no_argument, nullptr, 'h'}, {}};
  trapsink::Options options;
  long number = 0;
  int c;
  // An option given twice keeps its last value, but each occurrence must be valid.
  while ((c = getopt_long(argc, argv, "a:w:m:t:b:r:k:h", kLong, nullptr)) != -1) {
    switch (c) {
      case 'a':
        options.address = optarg;
        break;
      case 'w':
        options.port_file = optarg;
        break;
      case 'm':
        // In base 8 both "660" and "0660" give 0660, while "680" fails because 8 is not an octal
        // digit. The upper bound admits permission bits only, not set-id or sticky bits.
        if (!parse_number(optarg, 8, 0, 0777, &number)) return usage_error("bad MODE");
        options.mode = static_cast<unsigned>(number);
        break;
      case 't':
        if (!parse_number(optarg, 10, 1, 3600000, &number)) return usage_error("bad STALL_MS");
        options.stall_ms = static_cast<int>(number);
        break;
      case 'b':
        // The upper bound, 1073741824, also applies to -r, where it keeps the cast to int in
        // range.
        if (!parse_number(optarg, 10, 65536, 1L << 30, &number))
          return usage_error("bad BYTES");
        options.backlog_limit = static_cast<std::size_t>(number);
        break;
      case 'r':
        if (!parse_number(optarg, 10, 4096, 1L << 30, &number))
          return usage_error("bad receive buffer BYTES");
        options.receive_buffer = static_cast<int>(number);
        // The size alone cannot show that it was asked for, since -r may name the default value.
        options.receive_buffer_given = true;
        break;
      case 'k':
        if (!parse_number(optarg, 10, 0, 3600, &number)) return usage_error("bad SECONDS");
        // Milliseconds, like stall_ms. The largest argument, 3600, gives 3600000, which fits an
        // int, and 0 stays 0.
        options.keep_ms = static_cast<int>(number) * 1000;
        break;
      // Help that was asked for goes to standard output with status 0; options after it are not
      // looked at.
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      default:
        // getopt_long returns '?' both for an unknown option and for a missing argument, so both
        // end here.
        return usage_error("unknown option");
    }
  }
  // optind is now the first argument that is not an option, and exactly two must remain.
  if (argc - optind != 2) return usage_error("PORT and PATH expected");
  if (!parse_number(argv[optind], 10, 0, 65535, &number)) return usage_error("bad PORT");
  options.port = static_cast<int>(number);
  options.path = argv[optind + 1];
  if (options.path.empty()) return usage_error("empty PATH");

  // A daemon run by hand or by a script reports on standard error unless
  // told otherwise.
  setenv("TOLK_LOG", "stderr", 0);
  // The environment is set before this call because the logger reads TOLK_LOG only once, when it
  // first needs a destination. A value already present is kept, even an empty one, which selects
  // syslog.
  const int status = trapsink::run(options);
  // Written directly to standard error, so a failed start shows there even when TOLK_LOG sends
  // events elsewhere or is "off".
  if (status != 0) std::fprintf(stderr, "vesk-trapsink: not started\n");
  return status;
}
