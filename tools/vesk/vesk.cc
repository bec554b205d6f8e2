// vesk: a small command-line example over libvesk.
//
//   vesk get [-c community] [-r request-id] OID...
//
// builds one SNMPv1 GetRequest message with a NULL binding for each dotted
// object identifier and prints it in hex on standard output.

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tolk.h"
#include "vesk.h"

namespace {

constexpr int kUsageError = 2;

const char kUsage[] =
    "usage: vesk get [-c community] [-r request-id] OID...\n"
    "\n"
    "  get   build an SNMPv1 GetRequest message with one NULL binding for each\n"
    "        OID (dotted decimal, such as 1.3.6.1.2.1.1.1.0) and print it in hex\n"
    "\n"
    "  -c community   community string (default: public, at most 8192 bytes)\n"
    "  -r request-id  request identifier, -2147483648 to 2147483647 (default: 1)\n";

int usage_error(const std::string &message) {
  std::fprintf(stderr, "vesk: %s\n%s", message.c_str(), kUsage);
  return kUsageError;
}

// parse_oid reads a dotted identifier into sids, or returns why it cannot:
// two to 128 decimal sub-identifiers of 32 bits, an optional leading dot,
// and first two that the encoder can put in its one first octet.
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

// parse_request_id reads a signed 32-bit decimal number.
bool parse_request_id(const char *text, int32_t *out) {
  errno = 0;
  char *end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX)
    return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// to_stderr shows the library's diagnostics (it reports only failures) when
// no destination was chosen with TOLK_LOG.
void to_stderr(void *, int, const char *module, int, const char *text) {
  std::fprintf(stderr, "vesk: %s: %s%s", module, text,
               text[0] != '\0' && text[std::strlen(text) - 1] == '\n' ? "" : "\n");
}

// build_get makes the message; the caller releases it with
// FreeAuthentication. Null after the library has logged why.
Authentication *build_get(const std::string &community, int32_t request_id,
                          const std::vector<std::vector<uint32_t>> &oids) {
  Pdu *pdu = MakePdu(GET_REQUEST_TYPE, request_id, 0, 0, nullptr, nullptr, 0, 0, 0);
  if (pdu == nullptr) return nullptr;
  for (const auto &sids : oids) {
    OID *name = MakeOID(sids.data(), static_cast<int32_t>(sids.size()));
    VarBind *vb = name != nullptr ? MakeVarBindWithNull(name, nullptr) : nullptr;
    FreeOID(name);
    if (vb == nullptr || LinkVarBind(pdu, vb) != 0) {
      FreeVarBind(vb);
      FreePdu(pdu);
      return nullptr;
    }
  }
  Authentication *auth = nullptr;
  if (BuildPdu(pdu) == 0) {
    OctetString *text = MakeOctetString(
        reinterpret_cast<const unsigned char *>(community.data()),
        static_cast<int32_t>(community.size()));
    auth = text != nullptr ? MakeAuthentication(text) : nullptr;
    if (auth == nullptr) {
      FreeOctetString(text);
    } else if (BuildAuthentication(auth, pdu) != 0) {
      FreeAuthentication(auth);
      auth = nullptr;
    }
  }
  FreePdu(pdu);
  return auth;
}

int get(int argc, char **argv) {
  std::string community = "public";
  int32_t request_id = 1;
  optind = 1;
  opterr = 0;
  int opt;
  while ((opt = getopt(argc, argv, "+c:r:h")) != -1) {
    switch (opt) {
      case 'c':
        community = optarg;
        if (community.size() > OCTET_STRING_MAX_LENGTH)
          return usage_error("community longer than 8192 bytes");
        break;
      case 'r':
        if (!parse_request_id(optarg, &request_id))
          return usage_error(std::string("bad request-id '") + optarg + "'");
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      default: {
        const std::string flag = {'-', static_cast<char>(optopt)};
        return usage_error(optopt == 'c' || optopt == 'r' ? "option " + flag + " needs a value"
                                                          : "unknown option " + flag);
      }
    }
  }
  if (optind >= argc) return usage_error("get: no OID given");

  std::vector<std::vector<uint32_t>> oids;
  for (int i = optind; i < argc; ++i) {
    std::vector<uint32_t> sids;
    if (const char *why = parse_oid(argv[i], &sids)) {
      std::fprintf(stderr, "vesk: bad OID '%s': %s\n", argv[i], why);
      return kUsageError;
    }
    oids.push_back(std::move(sids));
  }

  Authentication *auth = build_get(community, request_id, oids);
  if (auth == nullptr) {
    std::fprintf(stderr, "vesk: cannot build the message\n");
    return 1;
  }
  const OctetString *message = auth->packlet;
  for (int32_t i = 0; i < message->length; ++i)
    std::printf(i == 0 ? "%02X" : " %02X", message->octet_ptr[i]);
  std::printf("\n");
  FreeAuthentication(auth);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  const char *log = std::getenv("TOLK_LOG");
  if (log == nullptr || *log == '\0') tolk_set_sink(to_stderr, nullptr);

  if (argc < 2) return usage_error("no command given");
  const std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "get") return get(argc - 1, argv + 1);
  return usage_error("unknown command '" + command + "'");
}
